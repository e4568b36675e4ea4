// Console display: message routing, progress bar and spinner on a terminal, nothing drawn
// when standard output is not a terminal; the debug log filter.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "app/CLI_Display.h"
#include "base/Log.h"
#include "support/RecordingDisplay.h"

namespace {

std::string ReadAll(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;  // EOF on a pipe, EIO on a pty master once the slave is closed
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// Runs body with file descriptor target (1 or 2) redirected to a pseudo-terminal or a pipe and
// returns everything written there. Nothing may print to the redirected stream meanwhile.
std::string Capture(int target, bool terminal, const std::function<void()>& body) {
  int readFd = -1;
  int writeFd = -1;
  if (terminal) {
    // Opens a pseudo-terminal master. grantpt and unlockpt must both succeed before the slave
    // named by ptsname can be opened as the write end.
    readFd = posix_openpt(O_RDWR | O_NOCTTY);
    if (readFd < 0 || grantpt(readFd) != 0 || unlockpt(readFd) != 0) return "<no pty>";
    writeFd = open(ptsname(readFd), O_RDWR | O_NOCTTY);
    if (writeFd < 0) return "<no pty>";
    struct termios raw;
    tcgetattr(writeFd, &raw);
    // Raw mode turns off output processing on the slave, so a "\n" is not turned into "\r\n" and
    // the captured bytes are exactly what the display wrote.
    cfmakeraw(&raw);
    tcsetattr(writeFd, TCSANOW, &raw);
  } else {
    int fds[2];
    if (pipe(fds) != 0) return "<no pipe>";
    readFd = fds[0];
    writeFd = fds[1];
  }
  // Flushing both C streams before the descriptor is swapped keeps text buffered earlier from
  // landing in the capture.
  fflush(stdout);
  fflush(stderr);
  // The duplicate keeps the original stdout or stderr open so that it can be put back after body.
  const int saved = dup(target);
  dup2(writeFd, target);
  body();
  // Output that body left in the stdio buffer must reach the redirected descriptor before the
  // original is restored, or it would be printed to the real stream later.
  fflush(target == 1 ? stdout : stderr);
  dup2(saved, target);
  close(saved);
  // ReadAll only ends once the write end is closed. The restored target no longer refers to it, so
  // closing writeFd is the last reference. All of body's output waits in the pipe or pty buffer
  // until this read.
  close(writeFd);
  std::string out = ReadAll(readFd);
  close(readFd);
  return out;
}

// Builds an expected progress line: carriage return, filled '=' cells, a '>' head, blank cells,
// then the three-character percent. For example Bar(34, 34, " 50") has 34 '=' and 34 blanks, 69
// characters between the brackets.
std::string Bar(int filled, int spaces, const char* percent) {
  return "\r[" + std::string(filled, '=') + ">" + std::string(spaces, ' ') + "] (" + percent +
         "% ) ";
}

// The expected erase sequence: return to column 0, overwrite 88 columns with blanks, then return
// again.
const std::string kClear = "\r" + std::string(88, ' ') + "\r";

TEST(CLIDisplayTerminal, ProgressBar) {
  struct Case {
    double fraction;
    const char* label;
    std::string expected;
  };
  // The cases pin the rounding and clamping: 0.999 fills all 68 cells yet prints 99, and values
  // above 1 or below 0 draw as full or empty.
  const Case cases[] = {
      {0.5, nullptr, Bar(34, 34, " 50")},
      {0.0, nullptr, Bar(0, 68, "  0")},
      {0.999, nullptr, Bar(68, 0, " 99")},
      {1.0, nullptr, Bar(69, 1, "100")},  // one space stands before ']' when full
      {1.7, nullptr, Bar(69, 1, "100")},  // out of range: drawn as full
      {-0.5, nullptr, Bar(0, 68, "  0")},
      {0.25, "Flash", "\r (Flash) [" + std::string(15, '=') + ">" + std::string(44, ' ') +
                          "] ( 25% ) "},
  };
  CLI_Display display;
  for (const Case& c : cases) {
    std::string out = Capture(1, true, [&] { display.update_progress(c.fraction, c.label); });
    EXPECT_EQ(out, c.expected) << c.fraction;
  }
}

TEST(CLIDisplayTerminal, SpinnerCyclesEightFramesAndClears) {
  CLI_Display display;
  // spinner_counter is static and shared by every display and test, so it is reset before the
  // frames are counted.
  CLI_Display::spinner_counter = 0;
  std::string out = Capture(1, true, [&] {
    for (int i = 0; i < 9; i++) display.update_spinner(true, nullptr);
    display.update_spinner(true, "Downloading");
    display.update_spinner(false, "Downloading");
  });
  // The spinner runs through a cycle of eight frames. Calls 0 to 7 show 1 to 5 dots and back, call
  // 8 wraps to ".", and the labelled call 9 shows "..". After ten drawing calls the counter is 10
  // mod 8 = 2, and the stop call does not advance it.
  const char* frames[] = {".", "..", "...", "....", ".....", "....", "...", "..", "."};
  std::string expected;
  for (const char* frame : frames) expected += std::string("\r ") + frame + "      \r";
  expected += "\r (Downloading) ..      \r";
  expected += kClear;
  EXPECT_EQ(out, expected);
  EXPECT_EQ(CLI_Display::spinner_counter, 2);
}

TEST(CLIDisplayTerminal, DisplayProgressClearsOnlyWhenHidden) {
  CLI_Display display;
  EXPECT_EQ(Capture(1, true, [&] { display.display_progress(true); }), "");
  EXPECT_EQ(Capture(1, true, [&] { display.display_progress(false); }), kClear);
}

// Muting drops messages but not drawing, so only the bar reaches the terminal.
TEST(CLIDisplayTerminal, MutedDisplayStillDraws) {
  CLI_Display display;
  display.mute_messages(true);
  std::string out = Capture(1, true, [&] {
    display.message(LEVEL_INFO, "hidden");
    display.update_progress(0.5, nullptr);
  });
  EXPECT_EQ(out, Bar(34, 34, " 50"));
}

// With stdout not a terminal, progress, spinner and clear calls write nothing. The counter keeps
// its value 3, because a spinner that is not drawn is not advanced. Only the message is printed,
// ended by a line feed.
TEST(CLIDisplayNotTerminal, DrawsNothingButMessages) {
  CLI_Display display;
  CLI_Display::spinner_counter = 3;
  std::string out = Capture(1, false, [&] {
    display.display_progress(true);
    display.update_progress(0.5, nullptr);
    display.update_progress(1.0, "Flash");
    display.update_spinner(true, "Downloading");
    display.update_spinner(false, nullptr);
    display.message(LEVEL_INFO, "build %u", 42u);
    display.display_progress(false);
  });
  EXPECT_EQ(out, "build 42\n");
  EXPECT_EQ(CLI_Display::spinner_counter, 3);
}

TEST(CLIDisplayNotTerminal, ErrorsGoToStandardError) {
  CLI_Display display;
  std::string out;
  // The captures are nested so that stderr and stdout are both redirected. This proves that an
  // error message goes only to stderr.
  std::string err = Capture(2, false, [&] {
    out = Capture(1, false, [&] { display.message(LEVEL_ERROR, "No valid build %u", 7u); });
  });
  EXPECT_EQ(err, "No valid build 7\n");
  EXPECT_EQ(out, "");
}

TEST(DisplayMessage, RoutesByLevelCutsLongTextAndHonoursMute) {
  RecordingDisplay display;
  display.message(LEVEL_INFO, "info %d", 1);
  display.message(LEVEL_ERROR, "error %s", "two");
  const std::string longText(3000, 'a');
  // A 3000-character message comes back cut to 2047 characters, while muted messages of both
  // levels are dropped entirely.
  display.message(LEVEL_INFO, "%s", longText.c_str());
  display.mute_messages(true);
  display.message(LEVEL_ERROR, "muted");
  display.message(LEVEL_INFO, "muted");
  display.mute_messages(false);
  display.message(LEVEL_INFO, "back");

  ASSERT_EQ(display.infos.size(), 3u);
  EXPECT_EQ(display.infos[0], "info 1");
  EXPECT_EQ(display.infos[1], std::string(2047, 'a'));
  EXPECT_EQ(display.infos[2], "back");
  ASSERT_EQ(display.errors.size(), 1u);
  EXPECT_EQ(display.errors[0], "error two");
}

TEST(DebugLog, LevelZeroAlwaysOthersByMask) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* memory = open_memstream(&buffer, &size);
  // The current log stream is kept so that it can be restored before the memory stream is closed.
  FILE* saved = Log::fh;
  Log::SetOutput(memory);
  // Clearing every package bit leaves only level 0 printing. Level 0x400 prints only while its bit
  // is active, and 0x1 stays off throughout.
  Log::DeactivatePackage(0xFFFFFFFF);
  Log::log(0, "always\n");
  Log::log(0x400, "hidden\n");
  Log::ActivatePackage(0x400);
  Log::log(0x400, "firm %d\n", 1);
  Log::log(0x1, "other\n");
  Log::DeactivatePackage(0x400);
  Log::log(0x400, "hidden again\n");
  Log::SetOutput(saved);
  // open_memstream updates buffer and size on close, so they are read only after fclose, and the
  // buffer is then freed by the caller.
  fclose(memory);
  EXPECT_EQ(std::string(buffer, size), "always\nfirm 1\n");
  free(buffer);
}

}  // namespace
