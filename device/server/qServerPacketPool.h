// Held multi-packet write of one client: the packets of a UEI byte write are kept together
// until its last one arrives, so that other clients' packets cannot come between them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corvantis/qPacket.h"

constexpr uint32_t kPacketPoolTtl = 2000;  // UEI packets (of any client) a pool outlives

struct qPacketPool {
  std::string identity;  // the client's identity frame
  uint32_t ttl = kPacketPoolTtl;
  uint8_t lastSequence = 0;
  std::vector<qPacket*> packets;  // held copies, in order; owned
};

// A pool for the client holding a copy of its first packet; null when out of memory.
qPacketPool* _packetPool_Create(const std::string& identity, const qPacket* first);
// Frees the pool and its packets and clears the pointer.
void _packetPool_Destroy(qPacketPool** pool);
