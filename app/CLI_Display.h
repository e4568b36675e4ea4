// Console front end: messages on stdout/stderr, progress bar and spinner on a terminal only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/UpdaterDisplayInterface.h"

class CLI_Display : public UpdaterDisplayInterface {
 public:
  // Makes standard output and standard error unbuffered.
  CLI_Display();

  void display_progress(bool show) override;
  void update_progress(double fraction, const char* label) override;
  void update_spinner(bool active, const char* label) override;
  void info_message(const char* text) override;
  void error_message(const char* text) override;

  // Where information and progress go: standard output unless another stream is set (--json
  // keeps standard output for its document).
  void set_info_stream(FILE* stream) { out_ = stream; }
  FILE* info_stream() const { return out_; }

  // Spinner frame, shared by every instance for the whole process.
  static uint8_t spinner_counter;

 private:
  bool is_terminal() const;
  void put_text(const std::string& text);
  void clear_line();

  FILE* out_ = stdout;
};
