// A display that records what it is asked to show, for tests of the application layer.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/UpdaterDisplayInterface.h"

// Progress and spinner calls are flattened into strings in call order, so tests can compare whole
// sequences.
class RecordingDisplay : public UpdaterDisplayInterface {
 public:
  void display_progress(bool show) override { calls.push_back(show ? "progress:on" : "progress:off"); }
  void update_progress(double fraction, const char* label) override {
    // std::to_string prints six decimals: 0.5 with label "x" records "progress:0.500000:x", and a
    // null label records as empty.
    calls.push_back("progress:" + std::to_string(fraction) + ":" + (label ? label : ""));
  }
  void update_spinner(bool active, const char* label) override {
    calls.push_back(std::string(active ? "spinner:on:" : "spinner:off:") + (label ? label : ""));
  }
  // Messages go to their own lists rather than into calls, so their order relative to progress
  // calls is not kept.
  void info_message(const char* text) override { infos.push_back(text); }
  void error_message(const char* text) override { errors.push_back(text); }

  std::vector<std::string> infos;
  std::vector<std::string> errors;
  std::vector<std::string> calls;
};
