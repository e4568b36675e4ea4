// A display in front of another that also keeps every error message it passes on, so that a
// command's result can name what went wrong (--json, the summary of many modules).
#pragma once

#include <string>
#include <vector>

#include "base/UpdaterDisplayInterface.h"

class ErrorRecord : public UpdaterDisplayInterface {
 public:
  explicit ErrorRecord(UpdaterDisplayInterface& inner) : inner_(inner) {}

  void display_progress(bool show) override { inner_.display_progress(show); }
  void update_progress(double fraction, const char* label) override { inner_.update_progress(fraction, label); }
  void update_spinner(bool active, const char* label) override { inner_.update_spinner(active, label); }
  void info_message(const char* text) override { inner_.info_message(text); }
  void error_message(const char* text) override {
    errors.push_back(text);
    inner_.error_message(text);
  }

  // The last error shown since mark (a count of errors), or empty.
  std::string lastSince(size_t mark) const { return errors.size() > mark ? errors.back() : std::string(); }

  std::vector<std::string> errors;

 private:
  UpdaterDisplayInterface& inner_;
};
