// The console of an update over many modules, shared by every job's thread. On a terminal each
// module has one line, redrawn in place (serial, phase, percent); otherwise each module writes
// plain event lines, at every phase change and every 10 %, so that a log stays readable. A
// module's messages are lines of their own on the message stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

class FleetConsole {
 public:
  // progress: the stream of the lines and events; messages: the stream of messages.
  FleetConsole(FILE* progress, FILE* messages, bool terminal, const std::vector<uint32_t>& serials);
  ~FleetConsole();
  FleetConsole(const FleetConsole&) = delete;
  FleetConsole& operator=(const FleetConsole&) = delete;

  void phase(size_t module, const std::string& name);
  void percent(size_t module, int percent);  // within the current phase
  void waiting(size_t module, const std::string& label);
  void message(size_t module, const std::string& text);
  // The module's last word: its line keeps it.
  void done(size_t module, const std::string& outcome);
  // Ends the block of lines on a terminal; later output goes below it.
  void close();

 private:
  struct Line {
    uint32_t serial = 0;
    std::string phase;
    std::string note;
    int percent = -1;
    int lastEvent = -1;  // the last 10 % step written as an event in this phase
  };
  std::string text(const Line& line) const;
  void event(const Line& line, const std::string& what);
  void draw(size_t module);
  void drawAll();

  std::mutex mutex_;
  FILE* progress_;
  FILE* messages_;
  bool terminal_;
  bool open_ = false;
  std::vector<Line> lines_;
};
