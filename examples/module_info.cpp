// corvantis-module-info: connects to one module and prints its serial number, model and
// firmware version. Written as a host program would be: only the library's public headers.
//
//   corvantis-module-info --tcp 127.0.0.1:PORT [--direct]
//   corvantis-module-info --serial-port /dev/ttyUSB0 [--baud 115200] [--direct]
//   corvantis-module-info --usb 40F5849A [--direct]
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device/api/Module.h"
#include "device/api/SystemClass.h"

using Quorvan::Corvantis::Module;
using Quorvan::Corvantis::qEtherConfig;
using Quorvan::Corvantis::SystemClass;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: corvantis-module-info (--tcp ADDRESS:PORT | --serial-port PATH [--baud N] | --usb SERIAL)\n"
               "                             [--direct]\n"
               "  --direct   use the module's link itself, without a sharing server in front of it\n");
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

}  // namespace

int main(int argc, char** argv) {
  linkSpec spec{};
  bool direct = false;
  uint32_t baud = 115200;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool hasValue = i + 1 < argc;
    if (a == "--direct") {
      direct = true;
    } else if (a == "--tcp" && hasValue) {
      if (!tcpSpec(argv[++i], &spec)) return usage();
    } else if (a == "--serial-port" && hasValue) {
      spec.type = SERIAL;
      std::strncpy(spec.serialPortName, argv[++i], sizeof spec.serialPortName - 1);
    } else if (a == "--baud" && hasValue) {
      baud = uint32_t(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--usb" && hasValue) {
      spec.type = USB;
      spec.serialNumber = uint32_t(std::strtoul(argv[++i], nullptr, 16));
      spec.usbId = spec.serialNumber;
    } else {
      return usage();
    }
  }
  if (spec.type == 0) return usage();
  if (spec.type == SERIAL) spec.baudRate = baud;

  Module module(2, 0);
  if (direct) {
    qEtherConfig config;
    config.enabled = false;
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
  if ((err = system.getSerialNumber(&serial)) != qErrNone || (err = system.getModel(&model)) != qErrNone ||
      (err = system.getVersion(&version)) != qErrNone) {
    std::fprintf(stderr, "module did not answer: %s\n", qError_GetErrorDescription(err));
    return 1;
  }
  char text[32];
  SystemClass::formatVersion(version, text, sizeof text);
  std::printf("Serial number: %08X\nModel: %u\nFirmware: %s\n", serial, unsigned(model), text);
  return 0;
}
