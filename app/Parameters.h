// Command-line options: the command bit set, the parameter record and the option parser.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/UpdaterDisplayInterface.h"

enum COMMANDS : uint32_t {
  CMD_DISCOVER = 0x00000001,           // -D
  CMD_UPDATE = 0x00000002,             // -U
  CMD_LIST_BUILDS = 0x00000004,        // -B
  CMD_GET_BUILD = 0x00000008,          // -G
  CMD_VIEW_INFO = 0x00000010,          // -I
  CMD_CHECK_BIRD = 0x00000020,         // -C
  CMD_FINGERPRINT = 0x00000040,        // -N
  CMD_RESERVED_Z = 0x00000080,         // -Z
  CMD_GET_JWT = 0x00000100,            // -J
  CMD_LIST_LOCAL_BUILDS = 0x00000200,  // -L
  CMD_HELP = 0x80000000,               // -h, -H, --help
};

// A command counts as present when any of these bits is set.
constexpr uint32_t COMMAND_MASK = 0x000307FF;

class CommandsClass {
 public:
  CommandsClass() {}
  void Set(uint32_t command) { word |= command; }
  // True when any bit of the argument is set.
  bool IsSet(uint32_t commands) const { return (word & commands) != 0; }
  uint32_t Word() const { return word; }

 private:
  uint32_t word = 0;
};

constexpr int32_t TRANSPORT_RECOVER = 255;

struct Parameters {
  Parameters();

  CommandsClass commands;
  uint32_t serialNumber = 0;           // the first module of -d (0 with -d all)
  std::vector<uint32_t> serialNumbers; // every module -d names, in order, each once
  bool allModules = false;             // -d all: every module found on the transport
  uint32_t routerSerialNumber = 0;
  int32_t transport = 1;  // linkType USB, TCPIP, or TRANSPORT_RECOVER; 0 when invalid
  bool transportGiven = false;
  std::string serialPort;
  uint32_t baudRate = 115200;
  uint8_t moduleAddress = 0;
  std::string birdFile;
  std::string historyMessage;  // recorded only
  std::string buildNumber;     // decimal text
  bool echoBytes = false;      // recorded only
  std::string serverUrl;
  bool flagN = false;  // recorded only
  std::string storeRoot;
  std::string appName;
  std::string logMode = "a+";          // recorded only
  std::string logFile = "Updater.log";  // recorded only
  bool overrideModelCheck = false;
  bool useUEIBytes = true;
  uint32_t debugMask = 0;
  bool debugMaskGiven = false;
  bool helpRequested = false;
  uint32_t jobs = 0;              // --jobs: updates at a time after the canary; 0: the default
  bool json = false;              // --json: the result as one JSON document on standard output
  bool versionRequested = false;  // --version
};

// Default update-server URLs built from the product's server host.
std::string DefaultServerUrl(bool https);

// Reads argv[1..argc-1] into params (argv[0] gives appName). Errors are shown through display.
// Returns false when the parse fails. A -X option activates its debug mask at once.
bool ParseParameters(int argc, const char* const* argv, Parameters& params,
                     UpdaterDisplayInterface& display);
