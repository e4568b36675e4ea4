// UEI exchanges with the system entity through a link, for tests that need a module to answer.
#pragma once

#include <cstdint>

#include "corvantis/qPacket.h"
#include "corvantis/qUEI.h"

namespace testsupport {

// A get of system-entity option `option` from the module at `address`.
qPacket* systemGetRequest(uint8_t address, uint8_t option);
// The reply a request with this option code is matched against.
uei systemReply(uint8_t address, uint8_t option);
// Packet filter: ref points to the expected uei, completed on a match.
uint8_t matchUeiReply(const qPacket* packet, const void* ref);

// One 32-bit get through the link: false when the put fails or no int reply comes in timeoutMs.
bool linkGetSystemInt(uint32_t id, uint8_t address, uint8_t option, uint32_t* value, uint32_t timeoutMs);

}  // namespace testsupport
