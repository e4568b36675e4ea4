// Link specifiers that reach a module simulator, for tests of the object layer.
#pragma once

#include <cstdint>
#include <string>

#include "corvantis/qLinkSpec.h"

namespace testsupport {

// TCP/IP to 127.0.0.1:port.
linkSpec tcpSpec(uint32_t serialNumber, uint16_t port);
// Packetized serial line on the pseudo-terminal at 115200 baud.
linkSpec serialSpec(uint32_t serialNumber, const std::string& pty);

}  // namespace testsupport
