#include "app/Usage.h"

#include <cstdio>
#include <initializer_list>

#include "base/Log.h"
#include "base/ProductInfo.h"
#include "app/Parameters.h"

namespace {

// Option names are padded to 25 characters after a five-space indent, so descriptions start after
// 5 + 25 + 2 = 32 characters.
constexpr int kOptionColumn = 25;  // after five spaces; "- " follows
// A sample command shorter than this shares its line with the first description line.
constexpr int kSampleColumn = 31;

// Pads with spaces up to width; longer text is left whole, so the following column shifts instead
// of the text being cut.
std::string _pad(const std::string& text, int width) {
  std::string out = text;
  if (static_cast<int>(out.size()) < width) out.append(static_cast<size_t>(width) - out.size(), ' ');
  return out;
}

void _option(std::string& out, const char* option, std::initializer_list<std::string> lines,
             bool emptyLineAfter = false) {
  // The first line carries the option name and '- '; later lines are indented 32 spaces to sit
  // under it, and an option name longer than 25 characters pushes only the first line's text to
  // the right.
  bool first = true;
  for (const std::string& line : lines) {
    if (first) {
      out += "     " + _pad(option, kOptionColumn) + "- " + line + "\n";
      first = false;
    } else {
      out += std::string(5 + kOptionColumn + 2, ' ') + line + "\n";
    }
  }
  if (emptyLineAfter) out += "\n";
}

void _sample(std::string& out, const char* command, std::initializer_list<std::string> lines,
             bool emptyLineAfter = true) {
  const std::string indent(kSampleColumn, ' ');
  bool first = true;
  std::string text(command);
  for (const std::string& line : lines) {
    // A command of 31 characters or more gets a line of its own, and every description line is
    // indented. '-U -t TCPIP -d all --json' is 25 characters, so it shares its line. An empty
    // lines list writes nothing, not even the command.
    if (first && static_cast<int>(text.size()) < kSampleColumn) {
      out += _pad(text, kSampleColumn) + line + "\n";
    } else {
      if (first) out += text + "\n";
      out += indent + line + "\n";
    }
    first = false;
  }
  if (emptyLineAfter) out += "\n";
}

// A debug mask name paired with the value printed beside it.
struct DebugBit {
  const char* name;
  uint32_t value;
};

// Prints each name padded to 20 characters and its value as eight hexadecimal digits, indented 32
// spaces to sit under the -X description.
void _debug_bits(std::string& out) {
  // Groups are separated by an empty line.
  const std::initializer_list<std::initializer_list<DebugBit>> groups = {
      {{"DEBUG_Updater", DEBUG_Updater},
       {"DEBUG_History", DEBUG_History},
       {"DEBUG_Attributes", DEBUG_Attributes},
       {"DEBUG_BirdFile", DEBUG_BirdFile},
       {"DEBUG_Network", DEBUG_Network_Legacy},
       {"DEBUG_ServerComm", DEBUG_ServerComm}},
      {{"DEBUG_Network", DEBUG_Network},
       {"DEBUG_Network_SR", DEBUG_Network_SR},
       {"DEBUG_Network_FIRM", DEBUG_Network_FIRM}},
      {{"DEBUG_NXPSerial", DEBUG_NXPSerial},
       {"DEBUG_NXPSerial_E", DEBUG_NXPSerial_E},
       {"DEBUG_NXPSerial_SR", DEBUG_NXPSerial_SR}},
      {{"DEBUG_APP", DEBUG_APP}},
      {{"DEBUG_iMXSerial", DEBUG_iMXSerial}},
  };
  bool firstGroup = true;
  for (const auto& group : groups) {
    if (!firstGroup) out += "\n";
    firstGroup = false;
    for (const DebugBit& bit : group) {
      // 64 bytes is more than the ten characters of '0x' and eight digits need.
      char line[64];
      snprintf(line, sizeof(line), "0x%08X", bit.value);
      out += std::string(5 + kOptionColumn + 2, ' ') + _pad(bit.name, 20) + line + "\n";
    }
  }
}

}  // namespace

// With full false only the short header is returned; extended adds the Extended Parameters and
// Extended Commands sections only when full is also true, because the early return comes first.
std::string UsageText(bool extended, bool full) {
  std::string out =
      "\nApplication Usage:\n"
      "Updater <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n"
      "    [-d serial_num]\n"
      "    [-t transport] [-r router_serial]\n"
      "    [-s serial_port] [-o baud_rate]\n"
      "\n"
      "  Corvantis Update and Maintenance Application\n"
      "    -H -h or --help for full usage information.\n"
      "\n";
  if (!full) return out;

  out += "  Parameters to commands:\n";
  _option(out, "-i <quorvan_directory>",
          {"The Quorvan directory used for storage of ", "firmware files. [Default: ~/.quorvan ]."});
  _option(out, "-b <build number>",
          {"Build version of the firmware to transfer.", "[Default: latest version available]."});
  _option(out, "-d <device>",
          {"Device serial number of the device to access.", "Several: a comma list (40F5849A,40F5849B), or all:",
           "every module on the transport (-t) or router (-r)."});
  _option(out, "-t <transport type>", {"communications method [USB,TCP,RECOVER]."});
  _option(out, "-f <bird file>", {"Firmware file to be transferred to device."});
  _option(out, "-r <router serial>", {"indirect connection through router device"});
  // The default shown here is help text only; the parser leaves jobs at 0 when --jobs is absent.
  _option(out, "--jobs <count>",
          {"updates at a time after the first module (-U with", "several modules) [Default: all on TCP, 4 on USB]."});
  _option(out, "-s <serial port>", {"name of serial port to use for recovery"});
  _option(out, "-o <baud rate>",
          {"baud rate for serial port (2400, 4800, 9600,", "19200, 38400, 57600, 115200, 230400)"});

  out += "  Commands:\n";
  _option(out, "-B", {"list the Builds available for given device."}, true);
  _option(out, "-L", {"list the local Builds available for given device."}, true);
  _option(out, "-D", {"Discover devices that are currently connected."}, true);
  _option(out, "-G",
          {"Get build file from the Quorvan server and",
           "store on local machine for download to device.",
           "Must specify a specific device [\"-d\" option].",
           "Default is to obtain the latest build for the",
           "given device, override with \"-b\" option."},
          true);
  _option(out, "-U",
          {"Update the firmware on device specified.",
           "Must specify a specific device [\"-d\" option].",
           "Default is to download the latest build for the",
           "given device, override with \"-b\" option or",
           "specify specific BIRD file using \"-f\" option."});
  _option(out, "-J", {"Get a JWT containing the devices software features"});
  _option(out, "--json",
          {"Print the command's result as one JSON document on", "standard output; messages go to standard error."});
  _option(out, "--version", {"Print the program's version and exit."});
  _option(out, "-H or -h", {"Display extended usage information."}, true);
  // The URLs shown come from DefaultServerUrl, so they follow ProductInfo::kDefaultServerHost.
  _option(out, "--http", {"Use HTTP for the update server (" + DefaultServerUrl(false) + ")."});
  _option(out, "--https",
          {"Use HTTPS for the update server (" + DefaultServerUrl(true) + ").",
           "Recommended; HTTPS will be the default in the next major version."},
          true);

  if (extended) {
    out += "  Extended Parameters:\n";
    _option(out, "-e", {"echoing of bytes enabled during recovery."}, true);
    _option(out, "-m", {"Attemps to use UEIBytes for faster loading"});
    _option(out, "-l 'log message'", {"message to place in device history log"});
    _option(out, "-k <filename>", {"log messages written into given filename", "Default:[APP.log]"});
    _option(out, "-u <host:port>",
            {"The hostname and port of the update server",
             std::string("Default: ") + ProductInfo::kDefaultServerHost + ":port"});

    out += "  Extended Commands:\n";
    _option(out, "-I",
            {"View stored device information.", "Must either use DISCOVER command [\"-D\"] or",
             "specify a specific device [\"-d\" option]."},
            true);
    _option(out, "-OVERRIDE",
            {"Override the model checks for BIRD firmware files.",
             "This option should only be used when authorized by",
             "Quorvan development engineers."},
            true);
    _option(out, "-N", {"Get fingerprint from a device, requires -s"}, true);
    _option(out, "-X <BIT_MASK>", {"Bitmask for Logging"});
    _debug_bits(out);
    // _debug_bits ends right after its last value line, so this line feed separates the list from
    // -C.
    out += "\n";
    _option(out, "-C", {"Check the given BIRDFILE"}, true);
  }

  out += " Sample usage:\n\n";
  _sample(out, "-D",
          {"Discover all devices connected by either USB or TCPIP.",
           "Records the device information into the settings for that device."});
  _sample(out, "-D -t USB",
          {"Discover all the devices connected by USB. Records the",
           "device information into the settings for that device."});
  _sample(out, "-D -t USB -d 0F5849A",
          {"Discover settings of the specific device (serial number 0x40F5849A)"});
  _sample(out, "-G -d 40F5849A",
          {"Get the latest firmware for the given device.",
           "Downloads the firmware file into the updater specific device directory."});
  _sample(out, "-U -d 40F5849A",
          {"Update the firmware on the specific device.",
           "Without other options, this command will try to locate",
           "the latest firmware version to be used for updating the device."});
  _sample(out, "-G -d 40F5849A -b 99528558",
          {"Get the specified build's firmware for the given device.",
           "Downloads the firmware file into the updater's specific",
           "device directory with the build number as the filename."});
  _sample(out, "-G -U -d 40F5849A",
          {"Get the latest firmware for the given device.",
           "Downloads the firmware file into the updater specific",
           "device directory. After download, update the firmware", "using the latest release."});
  _sample(out, "-U -t RECOVER -s /dev/serial",
          {"Update the firmware as described above, but uses the serial interface",
           "in communicating with the device to install the latest firmware."});
  _sample(out, "-U -d 40F5849A,40F5849B",
          {"Update both devices: the first alone, and only when it",
           "succeeds the others, up to --jobs of them at a time."});
  _sample(out, "-U -t TCPIP -d all --json",
          {"Update every device found on TCP/IP and print the",
           "result of each as JSON on standard output."});

  out += " Sample usage for network discovery and updates:\n\n";
  _sample(out, "-D -r D272031D",
          {"Discover all devices connected to the I2C Corvantis network",
           "of the given routing device D272031D."});
  // This command line stands alone on its line.
  out += "-G -U -d 2181F0EE -r D272031D\n";
  // Written by hand with the same kSampleColumn indent that _sample uses for description lines.
  out += std::string(kSampleColumn, ' ') + "Get and Update to the latest firmware for device 2181F0EE\n";
  out += std::string(kSampleColumn, ' ') + "indirectly through routing device D272031D.\n";
  return out;
}

void _display_usage(bool extended, bool full) {
  const std::string text = UsageText(extended, full);
  // Writes the whole text with one fwrite to standard error and flushes it, leaving standard
  // output untouched.
  fwrite(text.data(), 1, text.size(), stderr);
  fflush(stderr);
}

std::string VersionLine() {
  // Joins the version and the build date inside parentheses after the program name.
  return std::string("Updater (Version: ") + ProductInfo::kVersion + " " + ProductInfo::kBuildDate +
         ")";
}

void _display_version(UpdaterDisplayInterface& display) {
  display.message(LEVEL_INFO, "%s", VersionLine().c_str());
}

void _display_copyright(UpdaterDisplayInterface& display) {
  display.message(LEVEL_INFO, "%s", ProductInfo::kCopyright);
}
