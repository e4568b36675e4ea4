// What the update core shows to a user: messages, a progress bar and a spinner.
#pragma once

enum Level {
  LEVEL_INFO = 0,
  LEVEL_ERROR = 1,
};

class UpdaterDisplayInterface {
 public:
  UpdaterDisplayInterface() {}
  virtual ~UpdaterDisplayInterface() {}

  virtual void display_progress(bool show) = 0;
  virtual void update_progress(double fraction, const char* label) = 0;
  virtual void update_spinner(bool active, const char* label) = 0;
  virtual void info_message(const char* text) = 0;
  virtual void error_message(const char* text) = 0;

  void mute_messages(bool mute) { muted = mute; }
  // Formats into a 2048-byte buffer (longer text is cut to 2047 characters) and passes it to
  // error_message for LEVEL_ERROR, else to info_message. Nothing happens while muted.
  void message(Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  bool muted = false;
};
