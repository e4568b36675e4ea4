/*
 * FleetConsole keeps one Line per module, indexed like the serials given, and guards every public
 * call with one mutex so that job threads can report at once. On a terminal the constructor prints
 * the whole block and leaves the cursor below it; each change then redraws a single line with ANSI
 * cursor moves relative to that spot, and a message clears the block, prints above it and redraws
 * it. Otherwise each change becomes a "[serial] text" event line. close() ends the drawing, after
 * which messages go straight to the message stream.
 */
#include "app/FleetConsole.h"

namespace {

void sPut(FILE* stream, const std::string& text) {
  fwrite(text.data(), 1, text.size(), stream);
  fflush(stream);
}

std::string sSerial(uint32_t serial) {
  char text[16];
  snprintf(text, sizeof text, "%08X", serial);
  return text;
}

}  // namespace

FleetConsole::FleetConsole(FILE* progress, FILE* messages, bool terminal, const std::vector<uint32_t>& serials)
    : progress_(progress), messages_(messages), terminal_(terminal) {
  for (uint32_t serial : serials) {
    Line line;
    line.serial = serial;
    line.phase = "waiting";
    lines_.push_back(line);
  }
  if (terminal_) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string block;
    for (const Line& line : lines_) block += text(line) + "\n";
    sPut(progress_, block);
    // open_ is set only on a terminal, so draw and message use the cursor moves only after the
    // block was printed.
    open_ = true;
  }
}

FleetConsole::~FleetConsole() { close(); }

std::string FleetConsole::text(const Line& line) const {
  std::string out = "  " + sSerial(line.serial) + "  ";
  char phase[32];
  snprintf(phase, sizeof phase, "%-14s", line.phase.c_str());
  out += phase;
  if (line.percent >= 0) {
    char pct[16];
    snprintf(pct, sizeof pct, "%3d%%", line.percent);
    out += pct;
  }
  if (!line.note.empty()) out += (line.percent >= 0 ? "  " : "") + line.note;
  return out;
}

void FleetConsole::event(const Line& line, const std::string& what) {
  sPut(progress_, "[" + sSerial(line.serial) + "] " + what + "\n");
}

// Cursor below the block: up to the module's line, redraw it, back down.
void FleetConsole::draw(size_t module) {
  if (!open_) return;
  // The cursor sits below the block: with 3 lines, module 0 is 3 lines up and module 2 is 1 line
  // up.
  const size_t up = lines_.size() - module;
  char moves[64];
  snprintf(moves, sizeof moves, "\x1b[%zuA\r\x1b[2K", up);
  std::string out = moves + text(lines_[module]);
  snprintf(moves, sizeof moves, "\x1b[%zuB\r", up);
  out += moves;
  sPut(progress_, out);
}

void FleetConsole::drawAll() {
  std::string block;
  for (const Line& line : lines_) block += "\r\x1b[2K" + text(line) + "\n";
  sPut(progress_, block);
}

void FleetConsole::phase(size_t module, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (module >= lines_.size()) return;
  Line& line = lines_[module];
  // An unchanged phase with no note writes nothing, so repeated calls make no duplicate events.
  if (line.phase == name && line.note.empty()) return;
  line.phase = name;
  line.note.clear();
  line.percent = -1;
  // A new phase starts without a percent and resets its 10% event steps.
  line.lastEvent = -1;
  if (terminal_) {
    draw(module);
  } else {
    event(line, name);
  }
}

void FleetConsole::percent(size_t module, int percent) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (module >= lines_.size()) return;
  Line& line = lines_[module];
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  const bool noteGone = !line.note.empty();
  // A note on the line forces a redraw even at the same percent, because the percent clears it.
  if (percent == line.percent && !noteGone) return;
  line.percent = percent;
  line.note.clear();
  if (terminal_) {
    draw(module);
    return;
  }
  const int step = percent / 10;
  // An event is written only on reaching a new tens step above 0: 5 writes nothing, 23 writes
  // "phase 20%", and 27 then writes nothing.
  if (step <= line.lastEvent || step == 0) return;
  line.lastEvent = step;
  event(line, line.phase + " " + std::to_string(step * 10) + "%");
}

void FleetConsole::waiting(size_t module, const std::string& label) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (module >= lines_.size()) return;
  Line& line = lines_[module];
  if (line.note == label) return;
  line.note = label;
  if (terminal_) {
    draw(module);
  } else {
    event(line, label);
  }
}

void FleetConsole::message(size_t module, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string prefix = module < lines_.size() ? "[" + sSerial(lines_[module].serial) + "] " : "";
  if (!open_) {
    sPut(messages_, prefix + text + "\n");
    return;
  }
  // Above the block: clear it, write the message, draw the block again below.
  char up[32];
  // Moves to the top of the block and clears from there to the end of the screen.
  snprintf(up, sizeof up, "\x1b[%zuA\r\x1b[J", lines_.size());
  sPut(progress_, up);
  sPut(messages_, prefix + text + "\n");
  drawAll();
}

void FleetConsole::done(size_t module, const std::string& outcome) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (module >= lines_.size()) return;
  Line& line = lines_[module];
  line.phase = outcome;
  line.note.clear();
  line.percent = -1;
  if (terminal_) {
    // After close() draw writes nothing, so outcomes must be given before close.
    draw(module);
  } else {
    event(line, outcome);
  }
}

void FleetConsole::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = false;
}
