// Console front end: messages on stdout/stderr, progress bar and spinner on a terminal only.
#pragma once

#include <cstdint>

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

  // Spinner frame, shared by every instance for the whole process.
  static uint8_t spinner_counter;
};
