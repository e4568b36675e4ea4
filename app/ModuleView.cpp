/*
 * Forwards a module's update display and progress calls to that module's line of the shared
 * console, chosen by index_. Informational text goes only to the debug log, tagged with the serial
 * number. Error text is shown and kept as lastError_.
 */
#include "app/ModuleView.h"

#include "base/Log.h"

void ModuleView::update_progress(double fraction, const char*) {
  console_.percent(index_, static_cast<int>(100.0 * fraction));
}

void ModuleView::update_spinner(bool active, const char* label) {
  if (active) console_.waiting(index_, label != nullptr ? label : "");
}

void ModuleView::info_message(const char* text) { Log::log(DEBUG_Updater, "[%08X] %s\n", serial_, text); }

void ModuleView::error_message(const char* text) {
  lastError_ = text;
  console_.message(index_, text);
}

void ModuleView::phase(const char* name) { console_.phase(index_, name); }

void ModuleView::transferred(uint64_t done, uint64_t total) {
  // A zero total counts as complete, which avoids a division by zero; 3 of 4 bytes shows 75.
  console_.percent(index_, total == 0 ? 100 : static_cast<int>(done * 100 / total));
}

void ModuleView::waiting(const char* label) { console_.waiting(index_, label != nullptr ? label : ""); }
