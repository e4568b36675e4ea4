// Packets as messaging frames, and the tests the sharing server makes on client packets.
#pragma once

#include <czmq.h>

#include <cstddef>
#include <cstdint>

#include "corvantis/qPacket.h"

// Route-control packets (address 0xAF, one data byte) come only from the link itself.
constexpr uint8_t kServerRouteAddress = 0xAF;

// A frame of the packet's wire bytes (address, length, data); null for an invalid packet.
zframe_t* _qPacket_To_zFrame(const qPacket* packet);
// The packet at the start of bytes: 2 to 30 bytes with a nonzero address and a length byte that
// fits within them (further bytes are ignored). Anything else gives null.
qPacket* _zFrame_To_qPacket(const uint8_t* bytes, size_t size);
qPacket* _zFrame_To_qPacket(zframe_t* frame);

enum class ResponseTest {
  Relaxed,  // every packet except one to 0xAF
  Strict,   // also not a byte-write packet that announces more full chunks
};
bool _isResponseRequired(const qPacket* packet, ResponseTest test);
// A UEI packet that is a full chunk with the continue flag: more of its run follows.
bool _doesPacketContinue(const qPacket* packet);
// Packets a client may not send: route control.
bool _isBlacklistedPacket(const qPacket* packet);
