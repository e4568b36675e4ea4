/*
 * Maps Progress calls onto the display: the bar appears on the first transfer, a total of 0 shows
 * as full, and finished hides only what was shown and clears both flags.
 */
#include "updater/DisplayProgress.h"

void DisplayProgress::transferred(uint64_t done, uint64_t total) {
  if (!bar_) {
    display_.display_progress(true);
    bar_ = true;
  }
  display_.update_progress(total == 0 ? 1.0 : double(done) / double(total), nullptr);
}

void DisplayProgress::waiting(const char* label) {
  label_ = label != nullptr ? label : "";
  spinner_ = true;
  display_.update_spinner(true, label_.c_str());
}

void DisplayProgress::finished() {
  if (bar_) display_.display_progress(false);
  if (spinner_) display_.update_spinner(false, label_.c_str());
  bar_ = spinner_ = false;
}
