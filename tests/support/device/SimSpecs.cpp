/*
 * Builds link specifiers that reach a simulator, over loopback TCP or a serial pseudo-terminal.
 */
#include "support/device/SimSpecs.h"

#include <cstring>

#include "support/device/LoopbackListener.h"

namespace testsupport {

linkSpec tcpSpec(uint32_t serialNumber, uint16_t port) {
  // Value-initialised, so fields not set here stay zero.
  linkSpec s{};
  s.type = TCPIP;
  s.serialNumber = serialNumber;
  s.ipAddress = loopbackAddress();
  s.ipPort = port;
  return s;
}

linkSpec serialSpec(uint32_t serialNumber, const std::string& pty) {
  linkSpec s{};
  s.type = SERIAL;
  s.serialNumber = serialNumber;
  s.baudRate = 115200;
  // Copying at most size minus one into the zeroed field keeps the name terminated; longer names
  // are cut.
  std::strncpy(s.serialPortName, pty.c_str(), sizeof s.serialPortName - 1);
  return s;
}

}  // namespace testsupport
