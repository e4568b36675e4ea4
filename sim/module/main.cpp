// corvantis-module-sim: one simulated Corvantis module on TCP, a serial pseudo-terminal and/or
// the kernel device node, until SIGINT or SIGTERM.
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "sim/module/ModuleSim.h"
#include "sim/module/SystemEntity.h"
#include "sim/module/UpgradeOptions.h"
#include "sim/module/Wire.h"

namespace {

// The transport lines promised on stdout are printed only after start succeeds, in the order TCP
// port, pty name, node path.
const char* kUsage =
    "usage: corvantis-module-sim [options] --tcp PORT | --pty | --node ...\n"
    "Module:\n"
    "  -s, --serial HEX         serial number (default 51A00001)\n"
    "  -m, --model N            model number (default 12)\n"
    "  -a, --address N          module address, even, 2-254 (default 2)\n"
    "  -f, --firmware M.m.p     firmware version (default 3.2.1)\n"
    "  -b, --build N            firmware build (default 1200)\n"
    "  -n, --name TEXT          module name (default \"Corvantis Module Simulator\")\n"
    "      --router N           router address setting (default 0)\n"
    "      --features HEX       protocol feature word (default 0; bit 31 = pooled packets)\n"
    "      --heartbeat MS       heartbeat interval, 0 = off (default 0)\n"
    "      --bus-module SERIAL:ADDRESS[:MODEL]  make this module a router with a module on its\n"
    "                           I2C bus (repeatable); packets for that address are answered by it\n"
    "Transports (the chosen port, pty slave and node path are printed on stdout, one line each, in\n"
    "this order):\n"
    "      --tcp PORT           listen on PORT, 0 = any free port\n"
    "      --bind ADDR          TCP listen address (default 127.0.0.1)\n"
    "      --pty                packetized serial line (CRC-8 + COBS) on a pseudo-terminal\n"
    "      --node               /dev/corvantis.<serial> as a raw pseudo-terminal (needs root)\n"
    "      --node-dir DIR       directory for the node link instead of /dev\n"
    "      --discovery          answer the module multicast request on 232.2.2.2:9888\n"
    "                           (only inside a network namespace)\n"
    "      --discovery-if ADDR  interface address to join the group on\n"
    "Faults:\n"
    "      --reply-delay MS     delay every reply\n"
    "      --drop-replies N     drop the first N reply packets\n"
    "      --silent             process requests but send nothing\n"
    "      --close-after N      close each connection after N replies\n"
    "      --reset-after N      reset each connection after N replies\n"
    "      --garbage-on-connect N   send N random bytes when a peer connects\n"
    "      --odd-address-on-connect send a packet from an odd address when a peer connects\n"
    "      --upgrade SETTING    upgrade command (repeatable): block-size=N (256), wrong-sums=N,\n"
    "                           wrong-sum-from=N, wrong-data-counts=N, silent-on-data=N,\n"
    "                           hang-on-data=N, vanish-on-data=N, restart-on-load,\n"
    "                           keep-link-at-reboot, keep-old-firmware, return-late=SECONDS\n"
    "      --control            read commands from standard input, one per line: close, reset,\n"
    "                           garbage N, odd, delay MS, drop N, silent on|off, heartbeat V,\n"
    "                           interval MS, restart MS, burst N, quit\n"
    "                           (burst N: N stream samples as fast as the connection takes them)\n"
    "Other:\n"
    "  -v, --verbose            trace packets on standard error\n"
    "  -h, --help               this text\n";

// Long-only options get codes from 1000 up, so they cannot clash with the character codes returned
// for -s, -m, -a, -f, -b, -n, -v and -h.
enum {
  kOptRouter = 1000, kOptFeatures, kOptHeartbeat, kOptTcp, kOptBind, kOptPty, kOptNode, kOptNodeDir,
  kOptDiscovery, kOptDiscoveryIf, kOptDelay, kOptDrop, kOptSilent, kOptCloseAfter, kOptResetAfter,
  kOptGarbage, kOptOdd, kOptControl, kOptUpgrade, kOptBusModule
};

// True only for a whole, non-negative number no larger than max: empty text, trailing characters,
// a range error from strtoul and a leading minus, which strtoul would wrap to a huge value, all
// fail. Base 0 takes decimal, 0x hexadecimal and leading-zero octal, so "010" reads as 8.
bool parseNumber(const char* text, int base, unsigned long max, unsigned long& out) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, base);
  if (errno || *end || v > max || text[0] == '-') return false;
  out = v;
  return true;
}

// The %c after the third number matches only when text follows, making sscanf return 4, so "3.2.1"
// passes and "3.2.1b" fails; each part must fit in a byte, and "3.2.1" becomes 0x2F030201.
bool parseVersion(const char* text, uint32_t& word) {
  unsigned a, b, c;
  char tail;
  if (std::sscanf(text, "%u.%u.%u%c", &a, &b, &c, &tail) != 3 || a > 255 || b > 255 || c > 255) return false;
  word = modsim::packVersion(uint8_t(a), uint8_t(b), uint8_t(c));
  return true;
}

// Exit status 2 marks a command-line error, apart from the status 1 of a failed startup.
int usageError(const char* what) {
  std::fprintf(stderr, "corvantis-module-sim: %s\n%s", what, kUsage);
  return 2;
}

// One line of --control input.
bool runCommand(modsim::ModuleSim& sim, const std::string& line) {
  // Returns false only for quit, which ends the main loop; every other line, recognised or not,
  // keeps it running.
  std::istringstream in(line);
  std::string cmd, arg;
  in >> cmd >> arg;
  unsigned long n = 0;
  // The argument is parsed once up front; a missing or non-numeric argument leaves hasN false, so
  // a command that needs a number falls through to the unknown-command message.
  bool hasN = parseNumber(arg.c_str(), 0, 0xFFFFFFFFul, n);
  // Blank lines are ignored.
  if (cmd.empty()) return true;
  if (cmd == "quit") return false;
  if (cmd == "close") {
    sim.closeConnection();
  } else if (cmd == "reset") {
    sim.resetConnection();
  } else if (cmd == "garbage" && hasN && n <= 4096) {
    std::vector<uint8_t> g(n);
    // A fixed pattern: byte i is 0x5A + 37*i modulo 256, giving 5A 7F A4 and so on.
    for (size_t i = 0; i < g.size(); ++i) g[i] = uint8_t(0x5A + 37 * i);
    sim.sendGarbage(g);
  } else if (cmd == "odd") {
    sim.sendOddAddress();
  } else if (cmd == "delay" && hasN) {
    sim.setReplyDelay(uint32_t(n));
  } else if (cmd == "drop" && hasN) {
    sim.dropReplies(uint32_t(n));
  } else if (cmd == "silent" && (arg == "on" || arg == "off")) {
    sim.setSilent(arg == "on");
  } else if (cmd == "heartbeat" && hasN && n <= 255) {
    sim.sendHeartbeat(uint8_t(n));
  } else if (cmd == "interval" && hasN) {
    sim.setHeartbeatInterval(uint32_t(n));
  } else if (cmd == "restart" && hasN) {
    sim.restart(uint32_t(n));
  } else if (cmd == "burst" && hasN) {
    sim.streamBurst(uint32_t(n));
  } else {
    // Unknown commands and bad arguments, such as delay without a number or garbage 5000, are
    // reported but do not stop the program.
    std::fprintf(stderr, "corvantis-module-sim: unknown command: %s\n", line.c_str());
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  modsim::ModuleConfig cfg;
  modsim::Transports tr;
  // Connection fault settings are collected here and applied once the simulator exists.
  uint32_t replyDelay = 0, dropFirst = 0, closeAfter = 0, garbage = 0;
  bool silent = false, resetAfter = false, odd = false, control = false, verbose = false;
  modsim::UpgradeFaults upgrade;

  static const option longOpts[] = {
      {"serial", required_argument, nullptr, 's'},
      {"model", required_argument, nullptr, 'm'},
      {"address", required_argument, nullptr, 'a'},
      {"firmware", required_argument, nullptr, 'f'},
      {"build", required_argument, nullptr, 'b'},
      {"name", required_argument, nullptr, 'n'},
      {"router", required_argument, nullptr, kOptRouter},
      {"features", required_argument, nullptr, kOptFeatures},
      {"heartbeat", required_argument, nullptr, kOptHeartbeat},
      {"tcp", required_argument, nullptr, kOptTcp},
      {"bind", required_argument, nullptr, kOptBind},
      {"pty", no_argument, nullptr, kOptPty},
      {"node", no_argument, nullptr, kOptNode},
      {"node-dir", required_argument, nullptr, kOptNodeDir},
      {"discovery", no_argument, nullptr, kOptDiscovery},
      {"discovery-if", required_argument, nullptr, kOptDiscoveryIf},
      {"reply-delay", required_argument, nullptr, kOptDelay},
      {"drop-replies", required_argument, nullptr, kOptDrop},
      {"silent", no_argument, nullptr, kOptSilent},
      {"close-after", required_argument, nullptr, kOptCloseAfter},
      {"reset-after", required_argument, nullptr, kOptResetAfter},
      {"garbage-on-connect", required_argument, nullptr, kOptGarbage},
      {"odd-address-on-connect", no_argument, nullptr, kOptOdd},
      {"control", no_argument, nullptr, kOptControl},
      {"upgrade", required_argument, nullptr, kOptUpgrade},
      {"bus-module", required_argument, nullptr, kOptBusModule},
      {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  int opt;
  unsigned long n = 0;
  while ((opt = getopt_long(argc, argv, "s:m:a:f:b:n:vh", longOpts, nullptr)) != -1) {
    switch (opt) {
      case 's':
        // The serial number is always read as hexadecimal, so 51A00001 needs no prefix; zero is
        // refused.
        if (!parseNumber(optarg, 16, 0xFFFFFFFFul, n) || n == 0) return usageError("bad serial number");
        cfg.serialNumber = uint32_t(n);
        break;
      case 'm':
        if (!parseNumber(optarg, 0, 255, n)) return usageError("bad model");
        cfg.model = uint8_t(n);
        break;
      case 'a':
        if (!parseNumber(optarg, 0, 254, n) || n == 0 || n % 2) return usageError("bad module address");
        cfg.address = uint8_t(n);
        break;
      case 'f':
        if (!parseVersion(optarg, cfg.version)) return usageError("bad firmware version");
        break;
      case 'b':
        if (!parseNumber(optarg, 0, 0xFFFFFFFFul, n)) return usageError("bad build");
        cfg.build = uint32_t(n);
        break;
      case 'n':
        if (std::strlen(optarg) > modsim::SystemEntity::kMaxName) return usageError("name too long");
        cfg.name = optarg;
        break;
      case kOptRouter:
        // Unlike the module address, the router setting may be 0, its default.
        if (!parseNumber(optarg, 0, 254, n) || n % 2) return usageError("bad router address");
        cfg.router = uint8_t(n);
        break;
      case kOptFeatures:
        if (!parseNumber(optarg, 16, 0xFFFFFFFFul, n)) return usageError("bad feature word");
        cfg.protocolFeatures = uint32_t(n);
        break;
      case kOptHeartbeat:
        if (!parseNumber(optarg, 0, 25500, n)) return usageError("bad heartbeat interval");
        cfg.heartbeatMs = uint32_t(n);
        break;
      case kOptTcp:
        if (!parseNumber(optarg, 0, 65535, n)) return usageError("bad TCP port");
        tr.tcp = true;
        tr.tcpPort = uint16_t(n);
        break;
      case kOptBind: tr.tcpBind = optarg; break;
      case kOptPty: tr.serialPty = true; break;
      case kOptNode: tr.node = true; break;
      case kOptNodeDir: tr.nodeDir = optarg; break;
      case kOptDiscovery: tr.discovery = true; break;
      case kOptDiscoveryIf: tr.discoveryInterface = optarg; break;
      case kOptDelay:
        if (!parseNumber(optarg, 0, 600000, n)) return usageError("bad reply delay");
        replyDelay = uint32_t(n);
        break;
      case kOptDrop:
        if (!parseNumber(optarg, 0, 0xFFFFFFFFul, n)) return usageError("bad drop count");
        dropFirst = uint32_t(n);
        break;
      case kOptSilent: silent = true; break;
      case kOptCloseAfter:
      case kOptResetAfter:
        // Both options fill the same two variables, so when both are given, the one given last
        // sets the count and the mode.
        if (!parseNumber(optarg, 0, 0xFFFFFFFFul, n) || n == 0) return usageError("bad reply count");
        closeAfter = uint32_t(n);
        resetAfter = opt == kOptResetAfter;
        break;
      case kOptGarbage:
        if (!parseNumber(optarg, 0, 4096, n)) return usageError("bad garbage count");
        garbage = uint32_t(n);
        break;
      case kOptOdd: odd = true; break;
      case kOptControl: control = true; break;
      case kOptUpgrade:
        // Each repeated --upgrade edits the same UpgradeFaults value, so settings add up and a
        // later value for the same name replaces an earlier one.
        if (!modsim::parseUpgradeSetting(optarg, upgrade)) return usageError("bad upgrade setting");
        break;
      case kOptBusModule: {
        modsim::BusModule m;
        if (!modsim::parseBusModule(optarg, m)) return usageError("bad bus module");
        cfg.bus.push_back(m);
        break;
      }
      case 'v': verbose = true; break;
      case 'h': std::fputs(kUsage, stdout); return 0;
      default: return usageError("bad option");
    }
  }
  // optind points at the first argument getopt_long left unparsed; any such argument is refused.
  if (optind < argc) return usageError("unexpected argument");
  if (!tr.tcp && !tr.serialPty && !tr.node) return usageError("no transport (--tcp, --pty or --node)");
  if (tr.discovery && !tr.tcp) return usageError("--discovery needs --tcp");
  if (verbose) cfg.log = [](const std::string& s) { std::fprintf(stderr, "modsim: %s\n", s.c_str()); };

  // Signals are taken through a descriptor; the worker thread inherits the blocked mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // Writes to a peer that has gone away then fail with EPIPE instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  // The descriptor becomes readable when any of the three blocked signals is pending, so SIGHUP
  // ends the program the same way as SIGINT and SIGTERM.
  int sigFd = signalfd(-1, &sigs, SFD_CLOEXEC);
  if (sigFd < 0) {
    std::perror("corvantis-module-sim: signalfd");
    return 1;
  }

  modsim::ModuleSim sim(cfg);
  sim.setReplyDelay(replyDelay);
  sim.dropReplies(dropFirst);
  sim.setSilent(silent);
  sim.setCloseAfter(closeAfter, resetAfter);
  sim.setConnectFaults(garbage, odd);
  // The parsed upgrade faults are assigned to the core's upgrade command class before start is
  // called.
  sim.withCore([&](modsim::ModuleCore& core) { modsim::upgradeOf(core).faults = upgrade; });
  qErr e = sim.start(tr);
  if (e != qErrNone) {
    std::fprintf(stderr, "corvantis-module-sim: cannot start (error %u)\n", unsigned(e));
    return 1;
  }
  // Printing waits for start because with --tcp 0 the port is only known once the listener is
  // bound.
  if (tr.tcp) std::printf("%u\n", unsigned(sim.tcpPort()));
  if (tr.serialPty) std::printf("%s\n", sim.ptyName().c_str());
  if (tr.node) std::printf("%s\n", sim.nodePath().c_str());
  // Flushed at once because stdout is fully buffered when it is a pipe, and a parent reading these
  // lines would otherwise wait.
  std::fflush(stdout);

  // Holds standard input text not yet ended by a newline, across reads.
  std::string pending;
  bool readStdin = control;
  bool quit = false;
  while (!quit) {
    // poll ignores a negative descriptor, so when standard input has ended or --control was not
    // given, only the signal descriptor is watched.
    pollfd fds[2] = {{sigFd, POLLIN, 0}, {readStdin ? STDIN_FILENO : -1, POLLIN, 0}};
    // No timeout: the loop wakes only for a signal or control input.
    int r = poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The signal is never read from the descriptor; any pending one simply ends the loop and leads
    // to stop.
    if (fds[0].revents & POLLIN) break;
    // POLLHUP is taken too, so a closed pipe leads to a read of 0 and standard input is dropped.
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[512];
      ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
      if (got <= 0) {
        readStdin = false;  // end of input: keep running until a signal
        continue;
      }
      pending.append(buf, size_t(got));
      size_t nl;
      // Each complete line is cut off and run; after quit the remaining lines are left unrun.
      while (!quit && (nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        quit = !runCommand(sim, line);
      }
      // A line longer than 4096 bytes without a newline is thrown away rather than left to grow
      // the buffer.
      if (pending.size() > 4096) pending.clear();
    }
  }
  // Reached on a signal, quit, or a poll error other than EINTR; the simulator is stopped before
  // the signal descriptor is closed.
  sim.stop();
  close(sigFd);
  return 0;
}
