// corvantis-module-info: lists the modules on a transport, or connects to one module and prints
// its serial number, model and firmware version; optionally its first reading of a stream and the
// bytes of a store slot. Written as a host program would be: only the library's public headers.
//
//   corvantis-module-info --list usb|tcpip
//   corvantis-module-info --tcp 127.0.0.1:PORT [--direct] [--stream C.O.I] [--slot S.N [--write TEXT]]
//   corvantis-module-info --serial-port /dev/ttyUSB0 [--baud 115200] [--direct] ...
//   corvantis-module-info --usb 40F5849A [--direct] ...
#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "corvantis/Module.h"
#include "corvantis/SystemClass.h"
#include "corvantis/qDefs.h"
#include "corvantis/qDiscovery.h"

using Quorvan::Corvantis::Link;
using Quorvan::Corvantis::Module;
using Quorvan::Corvantis::qEtherConfig;
using Quorvan::Corvantis::SystemClass;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: corvantis-module-info --list usb|tcpip\n"
               "       corvantis-module-info (--tcp ADDRESS:PORT | --serial-port PATH [--baud N] | --usb SERIAL)\n"
               "                             [--direct] [--stream C.O.I] [--slot S.N [--write TEXT]]\n"
               "  --direct   use the module's link itself, without a sharing server in front of it\n"
               "  --stream   subscribe to command C, option O, index I and print the first reading\n"
               "  --slot     print the bytes of store S, slot N (after writing TEXT into it)\n");
  // Exit status 2 marks wrong arguments; main returns this value.
  return 2;
}

bool tcpSpec(const std::string& arg, linkSpec* spec) {
  size_t colon = arg.rfind(':');
  if (colon == std::string::npos) return false;
  in_addr address{};
  if (inet_pton(AF_INET, arg.substr(0, colon).c_str(), &address) != 1) return false;
  unsigned long port = std::strtoul(arg.c_str() + colon + 1, nullptr, 10);
  if (port == 0 || port > 65535) return false;
  spec->type = TCPIP;
  spec->ipAddress = address.s_addr;
  spec->ipPort = uint32_t(port);
  return true;
}

// "a.b" or "a.b.c" of decimal numbers below 256.
bool parseNumbers(const char* text, uint8_t* out, int count) {
  // Each number must be followed by '.' except the last, which must end the text: "3.1.0" with
  // count 3 gives 3, 1, 0, while "3.1" fails because '\0' stands where a '.' is needed.
  for (int i = 0; i < count; ++i) {
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    if (end == text || v > 255 || *end != (i + 1 < count ? '.' : '\0')) return false;
    out[i] = uint8_t(v);
    text = end + 1;
  }
  return true;
}

// Enumeration callback: prints one module and sets *found. Only TCP/IP modules print an address;
// the port is shown from the low 16 bits of ipPort.
bool printModule(const linkSpec* spec, bool* found, void*) {
  char where[64] = "";
  if (spec->type == TCPIP) {
    in_addr address{};
    address.s_addr = spec->ipAddress;
    // inet_ntoa's result is used at once by snprintf, before any other call could reuse its
    // buffer.
    std::snprintf(where, sizeof where, " at %s:%u", inet_ntoa(address), unsigned(spec->ipPort & 0xFFFF));
  }
  std::printf("Module %08X: model %u (%s)%s\n", spec->serialNumber, unsigned(spec->model),
              qDefs_GetModelName(spec->model), where);
  *found = true;
  return true;
}

// The first reading of a stream, or an error after 2 s.
struct FirstReading {
  // Guards has and value, which the stream callback sets on the link's thread while main waits.
  std::mutex mutex;
  std::condition_variable arrived;
  bool has = false;
  uint32_t value = 0;
};

}  // namespace

int main(int argc, char** argv) {
  linkSpec spec{};
  bool direct = false;
  uint32_t baud = 115200;
  uint8_t stream[3] = {0, 0, 0}, slot[2] = {0, 0};
  bool wantStream = false, wantSlot = false;
  const char* write = nullptr;
  // An option that needs a value and is last on the line has no value and falls through to
  // usage().
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool hasValue = i + 1 < argc;
    if (a == "--list" && hasValue) {
      std::string t = argv[++i];
      if (t != "usb" && t != "tcpip") return usage();
      // --list ends the program after enumeration; arguments after it are not read.
      qDiscovery_EnumerateModules(t == "usb" ? USB : TCPIP, printModule, nullptr, 0);
      return 0;
    } else if (a == "--direct") {
      direct = true;
    } else if (a == "--stream" && hasValue) {
      if (!parseNumbers(argv[++i], stream, 3)) return usage();
      wantStream = true;
    } else if (a == "--slot" && hasValue) {
      if (!parseNumbers(argv[++i], slot, 2)) return usage();
      wantSlot = true;
    } else if (a == "--write" && hasValue) {
      write = argv[++i];
    } else if (a == "--tcp" && hasValue) {
      if (!tcpSpec(argv[++i], &spec)) return usage();
    } else if (a == "--serial-port" && hasValue) {
      spec.type = SERIAL;
      // Copies at most size - 1 characters, so the last byte keeps the zero from spec{}.
      std::strncpy(spec.serialPortName, argv[++i], sizeof spec.serialPortName - 1);
    } else if (a == "--baud" && hasValue) {
      baud = uint32_t(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--usb" && hasValue) {
      spec.type = USB;
      // The USB serial is read as hex and used as the USB id as well.
      spec.serialNumber = uint32_t(std::strtoul(argv[++i], nullptr, 16));
      spec.usbId = spec.serialNumber;
    } else {
      return usage();
    }
  }
  // spec{} leaves type 0 until --tcp, --serial-port or --usb sets it.
  if (spec.type == 0) return usage();
  // The baud rate is applied after the loop, so --baud may come before or after --serial-port.
  if (spec.type == SERIAL) spec.baudRate = baud;

  Module module(2, 0);
  if (direct) {
    qEtherConfig config;
    config.enabled = false;
    // With the ether configuration disabled, the module's own link is used without a sharing
    // server.
    module.setConfig(config);
  }
  qErr err = module.connectFromSpec(spec);
  if (err != qErrNone) {
    std::fprintf(stderr, "cannot connect: %s\n", qError_GetErrorDescription(err));
    return 1;
  }
  SystemClass system;
  system.init(&module, 0);
  uint32_t serial = 0, version = 0;
  uint8_t model = 0;
  // Short-circuit: err holds the first failing call's error, and the calls after it are not made.
  if ((err = system.getSerialNumber(&serial)) != qErrNone || (err = system.getModel(&model)) != qErrNone ||
      (err = system.getVersion(&version)) != qErrNone) {
    std::fprintf(stderr, "module did not answer: %s\n", qError_GetErrorDescription(err));
    return 1;
  }
  char text[32];
  SystemClass::formatVersion(version, text, sizeof text);
  std::printf("Serial number: %08X\nModel: %u\nFirmware: %s\n", serial, unsigned(model), text);

  Link* link = module.getLink();
  const uint8_t address = module.getModuleAddress();
  if (wantStream) {
    FirstReading first;
    err = link->registerStreamCallback(
        address, stream[0], stream[1], stream[2], true,
        [&first](const qPacket* packet, void*) -> uint8_t {
          uint32_t value = 0;
          if (Link::getStreamSample(packet, nullptr, &value, nullptr) != qErrNone) return 0;
          std::lock_guard<std::mutex> lock(first.mutex);
          if (!first.has) first.value = value;
          first.has = true;
          first.arrived.notify_all();
          return 0;
        },
        nullptr);
    bool has = false;
    if (err == qErrNone) {
      std::unique_lock<std::mutex> lock(first.mutex);
      // The predicate also covers a reading that arrived before the wait began, and spurious
      // wake-ups.
      has = first.arrived.wait_for(lock, std::chrono::seconds(2), [&first] { return first.has; });
    }
    // The callback is unregistered in every case before `first` goes out of scope, since the
    // callback refers to it.
    link->registerStreamCallback(address, stream[0], stream[1], stream[2], false, nullptr, nullptr);
    if (err != qErrNone || !has) {
      // Registration succeeded but nothing arrived within 2 s, so a time-out is reported.
      std::fprintf(stderr, "no stream reading: %s\n", qError_GetErrorDescription(err != qErrNone ? err : qErrTimeout));
      return 1;
    }
    std::printf("Stream %u.%u.%u: %u\n", stream[0], stream[1], stream[2], first.value);
  }
  if (wantSlot) {
    if (write != nullptr &&
        (err = link->loadStoreSlot(address, slot[0], slot[1], reinterpret_cast<const uint8_t*>(write),
                                   std::strlen(write))) != qErrNone) {
      std::fprintf(stderr, "cannot write the store slot: %s\n", qError_GetErrorDescription(err));
      return 1;
    }
    uint8_t bytes[65536];
    size_t size = 0;
    // sizeof bytes caps what the slot may return; size receives the actual length.
    if ((err = link->unloadStoreSlot(address, slot[0], slot[1], bytes, sizeof bytes, &size)) != qErrNone) {
      std::fprintf(stderr, "cannot read the store slot: %s\n", qError_GetErrorDescription(err));
      return 1;
    }
    std::printf("Store slot %u.%u: %zu bytes:", slot[0], slot[1], size);
    for (size_t i = 0; i < size; ++i) std::printf(" %02x", bytes[i]);
    std::printf("\n");
  }
  return 0;
}
