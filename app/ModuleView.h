// One module's share of the console during an update over many modules: the display its
// update job talks to and the progress its phases report, both drawn on the module's line of
// the shared console. Information messages go to the debug log (the phases tell the story);
// error messages are shown, and the last one is kept for the summary.
#pragma once

#include <cstdint>
#include <string>

#include "app/FleetConsole.h"
#include "base/Progress.h"
#include "base/UpdaterDisplayInterface.h"

class ModuleView : public UpdaterDisplayInterface, public Progress {
 public:
  ModuleView(FleetConsole& console, size_t index, uint32_t serialNumber, const StopRequest* stop)
      : console_(console), index_(index), serial_(serialNumber), stop_(stop) {}

  // UpdaterDisplayInterface
  void display_progress(bool) override {}
  void update_progress(double fraction, const char*) override;
  void update_spinner(bool active, const char* label) override;
  void info_message(const char* text) override;
  void error_message(const char* text) override;

  // Progress
  void phase(const char* name) override;
  void transferred(uint64_t done, uint64_t total) override;
  void waiting(const char* label) override;
  void finished() override {}
  bool keepGoing() const override { return stop_ == nullptr || !stop_->requested(); }

  const std::string& lastError() const { return lastError_; }

 private:
  FleetConsole& console_;
  size_t index_;
  uint32_t serial_;
  const StopRequest* stop_;
  std::string lastError_;
};
