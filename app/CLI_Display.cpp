/*
 * CLI_Display writes information lines to its info stream and error lines always to stderr, and
 * draws a one-line progress bar or spinner with carriage returns only when the info stream is a
 * terminal, so pipes and logs get messages alone.
 */
#include "app/CLI_Display.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

uint8_t CLI_Display::spinner_counter = 0;

namespace {

constexpr int kBarWidth = 69;
constexpr size_t kMaxLabel = 65;
constexpr int kClearWidth = 88;

const char* const kSpinnerFrames[8] = {".", "..", "...", "....", ".....", "....", "...", ".."};

}  // namespace

bool CLI_Display::is_terminal() const { return isatty(fileno(out_)) == 1; }

void CLI_Display::put_text(const std::string& text) {
  fwrite(text.data(), 1, text.size(), out_);
  fflush(out_);
}

void CLI_Display::clear_line() { put_text("\r" + std::string(kClearWidth, ' ') + "\r"); }

CLI_Display::CLI_Display() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
}

void CLI_Display::display_progress(bool show) {
  if (!is_terminal()) return;
  if (!show) clear_line();
}

void CLI_Display::update_progress(double fraction, const char* label) {
  if (!is_terminal()) return;
  // Out-of-range fractions would overrun the bar; keep them within it.
  if (!(fraction >= 0.0)) fraction = 0.0;
  if (fraction > 1.0) fraction = 1.0;

  std::string line = "\r";
  int width = kBarWidth;
  if (label != nullptr) {
    std::string text(label, strnlen(label, kMaxLabel));
    // The label takes its length plus 4 for " (" and ") " from the bar: a 5-character label leaves
    // a width of 60.
    width = kBarWidth - static_cast<int>(text.size()) - 4;
    line += " (" + text + ") ";
  }
  // With no label, a fraction of 0.5 gives 34 '=' signs, 34 spaces and 50%.
  int filled = static_cast<int>(width * fraction);
  int percent = static_cast<int>(100.0 * fraction);
  int spaces = width - filled - 1;
  if (spaces < 0) spaces = 1;  // a full bar keeps one space before ']'

  line += "[";
  line.append(static_cast<size_t>(filled), '=');
  line += ">";
  line.append(static_cast<size_t>(spaces), ' ');
  char tail[32];
  snprintf(tail, sizeof(tail), "] (%3d%% ) ", percent);
  line += tail;
  put_text(line);
}

void CLI_Display::update_spinner(bool active, const char* label) {
  if (!is_terminal()) return;
  if (!active) {
    clear_line();
    return;
  }
  std::string line = "\r";
  if (label != nullptr) {
    line += " (" + std::string(label) + ") ";
  } else {
    line += " ";
  }
  line += kSpinnerFrames[spinner_counter % 8];
  // The frames shrink after five dots, so the trailing spaces wipe what a longer frame left
  // behind.
  line += "      \r";
  put_text(line);
  // The frame advances on every call, and the counter is shared by all instances.
  spinner_counter = static_cast<uint8_t>((spinner_counter + 1) % 8);
}

void CLI_Display::info_message(const char* text) {
  fputs(text, out_);
  fputc('\n', out_);
}

void CLI_Display::error_message(const char* text) {
  fputs(text, stderr);
  fputc('\n', stderr);
}
