// corvantis-lpc-sim: an LPC17xx boot ROM in ISP mode on a pseudo-terminal, until SIGINT or
// SIGTERM. SIGHUP resets it into ISP mode again; SIGUSR1 writes the flash image.
#include <getopt.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/lpc/LpcSim.h"

namespace {

// The defaults shown are the ones main sets, which differ from IspConfig's zero erase and copy
// times.
const char* kUsage =
    "usage: corvantis-lpc-sim [options]\n"
    "An LPC17xx boot ROM in ISP mode on a pseudo-terminal; prints the terminal's path.\n"
    "  -s, --serial W0,W1,W2,W3  device serial number (fingerprint), four hex words\n"
    "                            (default 0BADC0DE,12345678,9ABCDEF0,0F1E2D3C)\n"
    "      --part-id HEX         part identification (default 26013F37)\n"
    "      --boot-version M.m    boot code version (default 4.1)\n"
    "      --erase-ms N          erase time per sector (default 100)\n"
    "      --copy-ms N           time of a copy to flash (default 1)\n"
    "      --pace BAUD           pace the line at BAUD, 10 bits per byte (default off)\n"
    "      --resend N            answer the first N checksums with RESEND\n"
    "      --flash-in FILE       initial flash content (default erased)\n"
    "      --flash-out FILE      write the flash image at exit and on SIGUSR1\n"
    "  -v, --verbose             trace every command line on standard error\n"
    "  -h, --help                this text\n";

// Parses an unsigned value in the given base. It rejects empty text, a leading '-' (which strtoul
// would negate), trailing characters, range errors and values above max.
bool Number(const char* text, int base, unsigned long max, unsigned long* out) {
  if (text == nullptr || *text == '\0' || *text == '-') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long v = strtoul(text, &end, base);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

// Prints the message with the usage. The false result lets callers return 2 through a comma
// expression.
bool Fail(const char* what, const char* value) {
  fprintf(stderr, "corvantis-lpc-sim: invalid %s '%s'\n%s", what, value, kUsage);
  return false;
}

}  // namespace

int main(int argc, char* argv[]) {
  lpcsim::IspConfig config;
  // The program turns simulated erase and copy delays on by default.
  config.eraseMsPerSector = 100;
  config.copyMs = 1;
  unsigned long pace = 0;
  std::string flashIn, flashOut;
  bool verbose = false;
  // Long-only options use codes above any character value, so they cannot clash with 's', 'v' or
  // 'h'.
  enum { kPartId = 1000, kBoot, kErase, kCopy, kPace, kResend, kIn, kOut };
  static const option options[] = {
      {"serial", required_argument, nullptr, 's'}, {"part-id", required_argument, nullptr, kPartId},
      {"boot-version", required_argument, nullptr, kBoot}, {"erase-ms", required_argument, nullptr, kErase},
      {"copy-ms", required_argument, nullptr, kCopy}, {"pace", required_argument, nullptr, kPace},
      {"resend", required_argument, nullptr, kResend}, {"flash-in", required_argument, nullptr, kIn},
      {"flash-out", required_argument, nullptr, kOut}, {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "s:vh", options, nullptr)) != -1) {
    unsigned long v = 0;
    switch (c) {
      case 's': {
        std::string text = optarg;
        // Requires exactly four comma-separated hex words: a comma must follow each of the first
        // three and none the fourth, so "1,2,3" and "1,2,3,4,5" both fail.
        for (int i = 0; i < 4; ++i) {
          const size_t comma = text.find(',');
          if ((comma == std::string::npos) != (i == 3)) return Fail("serial", optarg), 2;
          if (!Number(text.substr(0, comma).c_str(), 16, 0xFFFFFFFFul, &v)) return Fail("serial", optarg), 2;
          config.serial[i] = static_cast<uint32_t>(v);
          text = comma == std::string::npos ? "" : text.substr(comma + 1);
        }
        break;
      }
      case kPartId:
        if (!Number(optarg, 16, 0xFFFFFFFFul, &v)) return Fail("part id", optarg), 2;
        config.partId = static_cast<uint32_t>(v);
        break;
      case kBoot: {
        unsigned major = 0, minor = 0;
        char tail = 0;
        // The %c catches trailing text: "4.1" gives 2 conversions, while "4.1x" gives 3 and fails.
        if (sscanf(optarg, "%u.%u%c", &major, &minor, &tail) != 2 || major > 255 || minor > 255)
          return Fail("boot version", optarg), 2;
        config.bootMajor = static_cast<uint8_t>(major);
        config.bootMinor = static_cast<uint8_t>(minor);
        break;
      }
      case kErase:
        if (!Number(optarg, 10, 60000, &v)) return Fail("erase time", optarg), 2;
        config.eraseMsPerSector = static_cast<uint32_t>(v);
        break;
      case kCopy:
        if (!Number(optarg, 10, 60000, &v)) return Fail("copy time", optarg), 2;
        config.copyMs = static_cast<uint32_t>(v);
        break;
      case kPace:
        if (!Number(optarg, 10, 4000000, &v)) return Fail("baud rate", optarg), 2;
        pace = v;
        break;
      case kResend:
        if (!Number(optarg, 10, 1000000, &v)) return Fail("resend count", optarg), 2;
        config.resend = static_cast<unsigned>(v);
        break;
      case kIn:
        flashIn = optarg;
        break;
      case kOut:
        flashOut = optarg;
        break;
      case 'v':
        verbose = true;
        break;
      case 'h':
        fputs(kUsage, stdout);
        return 0;
      default:
        fputs(kUsage, stderr);
        return 2;
    }
  }

  // Signals are taken by sigwait below; the worker inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&signals, s);
  // Blocked before the worker exists, so every listed signal reaches sigwait on the main thread
  // instead of killing the process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  lpcsim::LpcSim sim(config, static_cast<uint32_t>(pace));
  if (!flashIn.empty()) {
    FILE* f = fopen(flashIn.c_str(), "rb");
    if (f == nullptr) {
      fprintf(stderr, "corvantis-lpc-sim: cannot read %s\n", flashIn.c_str());
      return 1;
    }
    // A short file loads only the bytes it has, and a longer one is cut at the flash size.
    std::vector<uint8_t> image(lpcsim::kFlashSize, 0xFF);
    const size_t n = fread(image.data(), 1, image.size(), f);
    fclose(f);
    sim.loadFlash(image.data(), n);
  }
  if (verbose) sim.setLog([](const std::string& line) { fprintf(stderr, "lpc-sim: %s\n", line.c_str()); });
  if (!sim.start()) {
    fprintf(stderr, "corvantis-lpc-sim: cannot open a pseudo-terminal\n");
    return 1;
  }
  // The terminal path is the only line on standard output, flushed so a parent process reading it
  // gets it at once.
  printf("%s\n", sim.ptyName().c_str());
  fflush(stdout);

  int code = 0;
  for (;;) {
    int s = 0;
    // A failed sigwait is retried.
    if (sigwait(&signals, &s) != 0) continue;
    if (s == SIGHUP) {
      sim.reset();
      if (verbose) fprintf(stderr, "lpc-sim: reset\n");
    } else if (s == SIGUSR1) {
      if (!flashOut.empty() && !sim.dumpFlash(flashOut)) fprintf(stderr, "corvantis-lpc-sim: cannot write %s\n", flashOut.c_str());
    } else {
      // SIGINT or SIGTERM end the loop.
      break;
    }
  }
  // The worker is stopped first, so the final image is taken after the last command has finished.
  sim.stop();
  if (!flashOut.empty() && !sim.dumpFlash(flashOut)) {
    fprintf(stderr, "corvantis-lpc-sim: cannot write %s\n", flashOut.c_str());
    code = 1;
  }
  return code;
}
