// corvantis-sdp-sim: a simulated i.MX RT boot ROM speaking the serial download protocol on a
// pseudo-terminal and/or as a USB HID device under umockdev, until SIGINT or SIGTERM.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/sdp/SdpSim.h"

namespace {

// Printed in full on standard output by --help, and on standard error after any rejected option.
const char* kUsage =
    "usage: corvantis-sdp-sim [options] --pty | --hid ...\n"
    "Links (the pty slave, then the umockdev testbed directory, are printed on stdout):\n"
    "      --pty                serial line: raw protocol bytes on a pseudo-terminal\n"
    "      --hid                USB HID device 1FC9:0130 as a hidraw node (run under\n"
    "                           umockdev-wrapper; other programs join with\n"
    "                           LD_PRELOAD=libumockdev-preload.so.0 UMOCKDEV_DIR=<printed dir>)\n"
    "      --pace               pace the serial line at the baud rate (10 bits a byte)\n"
    "      --baud N             baud rate for --pace (default 115200)\n"
    "Chip:\n"
    "      --unique-id HEX      64-bit unique id in the fuse words (default 0123456789ABCDEF)\n"
    "      --identifier W0,W1,W2,W3  what the started loader answers to option 39, subindex\n"
    "                           0 to 3, in hexadecimal (default 11111111,2222ABCD,33333333,4444FFFF)\n"
    "Loader (after JUMP_ADDRESS the loader runs as a module; without these it stays silent):\n"
    "      --module-node        module on /dev/corvantis.<serial> (needs root)\n"
    "      --module-node-dir DIR  directory for the module's node link instead of /dev\n"
    "      --module-tcp PORT    module on TCP PORT (0 = any free port) of 127.0.0.1\n"
    "      --module-serial HEX  serial number the loader enumerates under (default DEADDEAD)\n"
    "Other:\n"
    "  -v, --verbose            trace commands on standard error\n"
    "  -h, --help               this text\n";

// Long-only option codes start at 1000, so they cannot collide with 'v' and 'h', which getopt_long
// also returns.
enum {
  kOptPty = 1000, kOptHid, kOptPace, kOptBaud, kOptUniqueId, kOptIdentifier, kOptModuleNode,
  kOptModuleNodeDir, kOptModuleTcp, kOptModuleSerial
};

// Accepts only a whole, non-negative number no greater than max. The leading '-' test is needed
// because strtoull would otherwise wrap "-1" to a huge value, and the *end test rejects trailing
// text such as "12x". With base 16, strtoull also takes a "0x" prefix.
bool parseNumber(const char* text, int base, unsigned long long max, unsigned long long& out) {
  if (!text || !*text || text[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, base);
  if (errno || *end || v > max) return false;
  out = v;
  return true;
}

// Needs exactly four comma-separated hexadecimal words: a comma must follow each of the first
// three and none the last. So "1,2,3", "1,2,3,4,5" and "1,,3,4" all fail. Words before a failing
// one may already have been stored in words[].
bool parseIdentifier(const char* text, uint32_t words[4]) {
  std::string s(text);
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    size_t comma = s.find(',', at);
    if ((comma == std::string::npos) != (i == 3)) return false;
    std::string part = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    unsigned long long v;
    if (!parseNumber(part.c_str(), 16, 0xFFFFFFFFull, v)) return false;
    words[i] = uint32_t(v);
    // After the last word comma is npos, so at wraps to zero, but the loop ends there.
    at = comma + 1;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  sdpsim::SdpConfig cfg;
  sdpsim::SdpTransports links;
  bool verbose = false;
  static const option kOptions[] = {
      {"pty", no_argument, nullptr, kOptPty},
      {"hid", no_argument, nullptr, kOptHid},
      {"pace", no_argument, nullptr, kOptPace},
      {"baud", required_argument, nullptr, kOptBaud},
      {"unique-id", required_argument, nullptr, kOptUniqueId},
      {"identifier", required_argument, nullptr, kOptIdentifier},
      {"module-node", no_argument, nullptr, kOptModuleNode},
      {"module-node-dir", required_argument, nullptr, kOptModuleNodeDir},
      {"module-tcp", required_argument, nullptr, kOptModuleTcp},
      {"module-serial", required_argument, nullptr, kOptModuleSerial},
      {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  int c;
  unsigned long long n;
  // Prints the reason and the usage on standard error and yields exit status 2, so callers write
  // return bad(...).
  auto bad = [&](const char* what) {
    std::fprintf(stderr, "corvantis-sdp-sim: invalid %s\n%s", what, kUsage);
    return 2;
  };
  while ((c = getopt_long(argc, argv, "vh", kOptions, nullptr)) != -1) {
    switch (c) {
      case kOptPty: links.serialPty = true; break;
      case kOptHid: links.hid = true; break;
      case kOptPace: cfg.pace = true; break;
      case kOptBaud:
        // The baud rate must be 1 to 4000000.
        if (!parseNumber(optarg, 10, 4000000, n) || n == 0) return bad("--baud");
        cfg.baudRate = uint32_t(n);
        break;
      case kOptUniqueId:
        if (!parseNumber(optarg, 16, ~0ull, n)) return bad("--unique-id");
        cfg.uniqueId = n;
        break;
      case kOptIdentifier:
        if (!parseIdentifier(optarg, cfg.identifier)) return bad("--identifier");
        break;
      case kOptModuleNode: cfg.moduleTransports.node = true; break;
      // A node directory implies a node, so --module-node-dir alone is enough.
      case kOptModuleNodeDir:
        cfg.moduleTransports.node = true;
        cfg.moduleTransports.nodeDir = optarg;
        break;
      case kOptModuleTcp:
        // Port 0 passes, which the usage text gives as any free port.
        if (!parseNumber(optarg, 10, 65535, n)) return bad("--module-tcp");
        cfg.moduleTransports.tcp = true;
        cfg.moduleTransports.tcpPort = uint16_t(n);
        break;
      case kOptModuleSerial:
        // Zero is refused as a serial number.
        if (!parseNumber(optarg, 16, 0xFFFFFFFFull, n) || n == 0) return bad("--module-serial");
        cfg.moduleSerial = uint32_t(n);
        break;
      case 'v': verbose = true; break;
      case 'h': std::fputs(kUsage, stdout); return 0;
      default: std::fputs(kUsage, stderr); return 2;
    }
  }
  // At least one link is needed; both may be given together.
  if (!links.serialPty && !links.hid) return bad("link: give --pty and/or --hid");
  if (verbose) cfg.log = [](const std::string& line) { std::fprintf(stderr, "sdp-sim: %s\n", line.c_str()); };

  // SIGINT and SIGTERM are blocked before the simulator starts, so any threads it creates inherit
  // the mask. The signals then stay pending until sigwait below takes one.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  sdpsim::SdpSim sim(cfg);
  qErr e = sim.start(links);
  // A start failure exits with 1, distinct from 2 for bad usage; qErrUnimplemented gets the
  // umockdev hint because the header gives it for HID without umockdev.
  if (e != qErrNone) {
    std::fprintf(stderr, "corvantis-sdp-sim: cannot start (error %u)%s\n", unsigned(e),
                 e == qErrUnimplemented ? ": HID needs umockdev (run under umockdev-wrapper)" : "");
    return 1;
  }
  // The pty slave comes first, then the testbed directory, each on its own line. Flushing makes
  // them visible at once to a process reading stdout through a pipe.
  if (links.serialPty) std::printf("%s\n", sim.ptyName().c_str());
  if (links.hid) std::printf("%s\n", sim.umockdevDir().c_str());
  std::fflush(stdout);

  int sig = 0;
  // Blocks until one of the two signals arrives, then stops the simulator and exits with 0.
  sigwait(&stopSignals, &sig);
  sim.stop();
  return 0;
}
