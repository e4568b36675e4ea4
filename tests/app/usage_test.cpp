// Usage text: synopsis, sections by mode, column layout and empty-line rules.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/Usage.h"
#include "support/device/FileText.h"
#include "support/RecordingDisplay.h"

namespace {

// The whole text expected when full usage is off: the synopsis, the one-line description and the
// pointer to the help options.
const std::string kSynopsis =
    "\nApplication Usage:\n"
    "Updater <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n"
    "    [-d serial_num]\n"
    "    [-t transport] [-r router_serial]\n"
    "    [-s serial_port] [-o baud_rate]\n"
    "\n"
    "  Corvantis Update and Maintenance Application\n"
    "    -H -h or --help for full usage information.\n"
    "\n";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The first argument enables the extended sections, as ColumnRules passes it; without the second
// argument it makes no difference.
TEST(Usage, SynopsisOnlyUnlessFull) {
  EXPECT_EQ(UsageText(false, false), kSynopsis);
  EXPECT_EQ(UsageText(true, false), kSynopsis);
}

TEST(Usage, FullWithoutExtendedSections) {
  const std::string text = UsageText(false, true);
  // Asserted, so the substring checks below never run against a text with a different start.
  ASSERT_EQ(text.compare(0, kSynopsis.size(), kSynopsis), 0);
  // 26 is the length of the heading plus its newline; the parameter list must begin right after
  // the synopsis.
  EXPECT_EQ(text.substr(kSynopsis.size(), 26), "  Parameters to commands:\n");
  EXPECT_TRUE(Contains(text, "\n  Commands:\n"));
  // Without extended sections, neither the extended heading nor the logging mask lines may appear.
  EXPECT_FALSE(Contains(text, "Extended"));
  EXPECT_FALSE(Contains(text, "DEBUG_"));
  // The -o entry runs straight into the next heading; --https is followed by one empty line.
  EXPECT_TRUE(Contains(text,
                       "     -o <baud rate>           - baud rate for serial port (2400, 4800, 9600,\n"
                       "                                19200, 38400, 57600, 115200, 230400)\n"
                       "  Commands:\n"));
  EXPECT_TRUE(Contains(text,
                       "Recommended; HTTPS will be the default in the next major version.\n"
                       "\n"
                       " Sample usage:\n"
                       "\n"
                       "-D                             Discover all devices connected by either USB "
                       "or TCPIP.\n"));
}

TEST(Usage, ExactEntries) {
  const std::string text = UsageText(true, true);
  // Each piece includes its line breaks, so entries, wrapped lines and the empty lines between
  // them are all pinned.
  const char* const expected[] = {
      "     -d <device>              - Device serial number of the device to access.\n",
      "     -B                       - list the Builds available for given device.\n\n",
      "     -G                       - Get build file from the Quorvan server and\n"
      "                                store on local machine for download to device.\n",
      "     --http                   - Use HTTP for the update server "
      "(http://updates.quorvan.example/cgi/u).\n",
      "     -u <host:port>           - The hostname and port of the update server\n"
      "                                Default: updates.quorvan.example:port\n"
      "  Extended Commands:\n",
      "     -X <BIT_MASK>            - Bitmask for Logging\n"
      "                                DEBUG_Updater       0x00000001\n",
      "                                DEBUG_ServerComm    0x00000020\n"
      "\n"
      "                                DEBUG_Network       0x00000100\n",
      "                                DEBUG_APP           0x00010000\n"
      "\n"
      "                                DEBUG_iMXSerial     0x10000000\n"
      "\n"
      "     -C                       - Check the given BIRDFILE\n"
      "\n"
      " Sample usage:\n"
      "\n",
      "-G -d 40F5849A -b 99528558     Get the specified build's firmware for the given device.\n"
      "                               Downloads the firmware file into the updater's specific\n",
      "-U -t RECOVER -s /dev/serial   Update the firmware as described above, but uses the serial "
      "interface\n",
      " Sample usage for network discovery and updates:\n"
      "\n"
      "-D -r D272031D                 Discover all devices connected to the I2C Corvantis network\n",
  };
  // The streamed piece names the failing expectation in the report.
  for (const char* part : expected) EXPECT_TRUE(Contains(text, part)) << part;

  const std::string tail =
      "-G -U -d 2181F0EE -r D272031D\n"
      "                               Get and Update to the latest firmware for device 2181F0EE\n"
      "                               indirectly through routing device D272031D.\n";
  // Guards the substr below, which would throw if the tail were longer than the text.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(Usage, ColumnRules) {
  for (bool extended : {false, true}) {
    // Both modes must keep the same columns.
    const std::vector<std::string> lines = Lines(UsageText(extended, true));
    bool inSamples = false;
    int entries = 0;
    int samples = 0;
    for (const std::string& line : lines) {
      SCOPED_TRACE(line);
      // Once the first sample heading is seen, every later line counts as part of the samples.
      if (line.rfind(" Sample usage", 0) == 0) inSamples = true;
      // A sample's command starts at column 0; its explanation starts at column 31, with column 30
      // blank.
      if (inSamples && !line.empty() && line[0] == '-' && line.size() > 31) {
        // A sample's command line fills 31 columns before its first explanation line.
        EXPECT_EQ(line[30], ' ');
        EXPECT_NE(line[31], ' ');
        samples++;
      }
      // Skips empty lines, lines not indented by two spaces, and headings whose text starts at
      // column 2.
      if (line.empty() || line.rfind("  ", 0) != 0 || line.find_first_not_of(' ') == 2) continue;
      if (inSamples) {
        // Continuation lines of samples are indented by 31 spaces.
        EXPECT_EQ(line.find_first_not_of(' '), 31u);
      } else if (line.find_first_not_of(' ') == 5) {
        entries++;
        ASSERT_GE(line.size(), 32u);
        EXPECT_EQ(line.substr(30, 2), "- ");
        EXPECT_NE(line[32], ' ');
      } else if (line.find_first_not_of(' ') != 4) {  // synopsis lines start at 4
        EXPECT_EQ(line.find_first_not_of(' '), 32u);
      }
    }
    // The extended mode adds ten entries; the sample count is the same in both modes.
    EXPECT_EQ(entries, extended ? 30 : 20);
    EXPECT_EQ(samples, 11);
  }
}

TEST(Usage, VersionAndCopyrightLines) {
  // The display records each message so that the two lines can be checked in order.
  RecordingDisplay display;
  _display_version(display);
  _display_copyright(display);
  ASSERT_EQ(display.infos.size(), 2u);
  EXPECT_EQ(display.infos[0], "Updater (Version: 1.0.0 2026-12-11)");
  // The version line shown must be exactly what VersionLine returns.
  EXPECT_EQ(display.infos[0], VersionLine());
  EXPECT_EQ(display.infos[1].front(), '(');
  EXPECT_EQ(display.infos[1].back(), ')');
  EXPECT_TRUE(display.errors.empty());
}

}  // namespace
