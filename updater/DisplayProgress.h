// Progress shown on the display: a bar for transfers, a spinner for waits. Whatever it shows is
// hidden again when it goes out of scope, on every way out of a phase.
#pragma once

#include <string>

#include "base/Progress.h"
#include "base/UpdaterDisplayInterface.h"

class DisplayProgress : public Progress {
 public:
  DisplayProgress(UpdaterDisplayInterface& display, const StopRequest* stop) : display_(display), stop_(stop) {}
  ~DisplayProgress() override { finished(); }
  DisplayProgress(const DisplayProgress&) = delete;
  DisplayProgress& operator=(const DisplayProgress&) = delete;

  void transferred(uint64_t done, uint64_t total) override;
  void waiting(const char* label) override;
  void finished() override;
  bool keepGoing() const override { return stop_ == nullptr || !stop_->requested(); }

 private:
  UpdaterDisplayInterface& display_;
  const StopRequest* stop_;
  bool bar_ = false;
  bool spinner_ = false;
  std::string label_;
};
