/*
 * Creates and frees one client's held-write pool. Creation copies the first packet and returns
 * null when the copy or the pool cannot be allocated. Destruction frees every held packet before
 * the pool and clears the caller's pointer.
 */
#include "qServerPacketPool.h"

#include <new>

qPacketPool* _packetPool_Create(const std::string& identity, const qPacket* first) {
  qPacketPtr copy(qPacket_Copy(first));
  if (copy == nullptr) return nullptr;
  auto* pool = new (std::nothrow) qPacketPool;
  if (pool == nullptr) return nullptr;
  pool->identity = identity;
  pool->packets.push_back(copy.release());
  return pool;
}

void _packetPool_Destroy(qPacketPool** pool) {
  if (pool == nullptr || *pool == nullptr) return;
  for (qPacket*& p : (*pool)->packets) qPacket_Destroy(&p);
  delete *pool;
  *pool = nullptr;
}
