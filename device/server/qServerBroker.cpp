/*
 * Routes client frames to the module and the module's outcomes back. clientFrame turns a frame
 * into a packet, blocks route-control packets, records stream-enable requests, and either holds a
 * multi-packet UEI bytes write until its last packet or forwards the packet at once. forward
 * numbers each request and, when an answer is expected, queues a Pending entry in request order;
 * syncMessage matches outcomes by number, first a command announcing the answer count or a drop,
 * then each answer, passed to the client that asked. streamFrame sends batches to streaming
 * clients and forgets those reported gone.
 */
#include "qServerBroker.h"

#include <algorithm>

#include "qServerFrames.h"
#include "qServerSyncChannel.h"
#include "corvantis/qTrace.h"
#include "corvantis/qUEI.h"

namespace {

constexpr uint8_t kPoolStartSize = kPacketMaxData;  // a run starts with a full 28-byte packet

bool sStartsRun(const qPacket* p) {
  // A run starts with a full data packet of sequence 0 whose continue and full-packet flags are
  // both set.
  return p->dataSize == kPoolStartSize && qUEI_getBytesSequence(p) == 0 && qUEI_getBytesContinue(p) != 0 &&
         qUEI_getBytesFullPacket(p);
}

// Numbers wrap; a is before b when it is less than half the range behind.
bool sBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

}  // namespace

qServerBroker::~qServerBroker() {
  for (qPacketPool*& pool : pools_) _packetPool_Destroy(&pool);
}

void qServerBroker::flush() {
  // Pools and streaming clients are kept.
  pendingClients_.clear();
  expectedResponses_ = 0;
}

void qServerBroker::clientFrame(const std::string& identity, const uint8_t* bytes, size_t n) {
  qPacketPtr owned(_zFrame_To_qPacket(bytes, n));
  qPacket* packet = owned.get();
  if (packet == nullptr) return;
  // Before anything else: a route-control packet must not reach the module inside a held write
  // either.
  if (_isBlacklistedPacket(packet)) {
    qTrace(kTraceServer, "Blocking cmdFORCEROUTE from remote client\n");
    return;
  }
  // The stream-enable packet itself still goes on to the module.
  _handleStreamEnable(identity, packet);
  if (!_handleSetUEIBytes(identity, packet)) forward(identity, packet, _isResponseRequired(packet, ResponseTest::Relaxed));
}

void qServerBroker::_handleStreamEnable(const std::string& identity, const qPacket* p) {
  // Enable means 7 data bytes, command 93 and option 0x81; a client already listed is not added
  // twice.
  if (p->dataSize != 7 || p->data[0] != kStreamControlCommand || p->data[1] != kStreamEnableOption) return;
  if (std::find(streamClients_.begin(), streamClients_.end(), identity) != streamClients_.end()) return;
  if (streamClients_.size() >= kBrokerMaxStreamClients) {
    qTrace(kTraceServer, "stream clients: list full, not added\n");
    return;
  }
  streamClients_.push_back(identity);
}

bool qServerBroker::_handleSetUEIBytes(const std::string& identity, const qPacket* p) {
  if (!qUEI_isUEIPayload(p)) return false;
  // Every UEI packet ages each pool by one and destroys those already at 0, so an abandoned write
  // is cleared after as many further UEI packets as its ttl.
  for (auto it = pools_.begin(); it != pools_.end();) {
    if ((*it)->ttl == 0) {
      qTrace(kTraceServer, "setUEIBytes is stale, destroying\n");
      _packetPool_Destroy(&*it);
      it = pools_.erase(it);
    } else {
      --(*it)->ttl;
      ++it;
    }
  }
  auto mine = std::find_if(pools_.begin(), pools_.end(), [&](const qPacketPool* pool) { return pool->identity == identity; });
  if (mine != pools_.end() && sStartsRun(p)) {
    // The client begins its write again: the run held so far is given up.
    qTrace(kTraceServer, "setUEIBytes restarted by its client\n");
    _packetPool_Destroy(&*mine);
    pools_.erase(mine);
    mine = pools_.end();
  }
  if (mine == pools_.end()) {
    // A UEI packet with no run of its own that does not start one returns false and is forwarded
    // on its own.
    if (!sStartsRun(p)) return false;
    // At the cap the packet is consumed and dropped, so it is not forwarded singly either.
    if (pools_.size() >= kBrokerMaxPools) {
      qTrace(kTraceServer, "setUEIBytes: too many writes under way, packet dropped\n");
      return true;
    }
    qPacketPool* pool = _packetPool_Create(identity, p);
    if (pool != nullptr) pools_.push_back(pool);
    return true;
  }
  qPacketPool* pool = *mine;
  // The cast wraps the expected sequence: after 255 comes 0. A mismatch is ignored, leaving the
  // pool to its ttl.
  if (qUEI_getBytesSequence(p) != static_cast<uint8_t>(pool->lastSequence + 1)) {
    qTrace(kTraceServer, "BOOM: Sequence mix up. ttl will clean it up. \n");
    return true;
  }
  qPacket* copy = qPacket_Copy(p);
  if (copy == nullptr) return true;
  pool->packets.push_back(copy);
  if (qUEI_getBytesContinue(p) != 0 && qUEI_getBytesFullPacket(p)) {
    ++pool->lastSequence;
    return true;
  }
  // The last packet: the whole write goes to the module in one piece.
  pools_.erase(mine);
  if (pendingClients_.size() >= kBrokerMaxPending) {
    qTrace(kTraceServer, "pending clients: list full, write dropped\n");
  } else {
    for (size_t i = 0; i < pool->packets.size(); ++i) {
      // Only the last packet takes an answer slot, so the client gets the answers of the whole
      // write; the first failure stops the rest.
      if (!forward(identity, pool->packets[i], i + 1 == pool->packets.size())) break;
    }
  }
  _packetPool_Destroy(&pool);
  return true;
}

bool qServerBroker::forward(const std::string& identity, const qPacket* packet, bool answerSlot) {
  // The slot check comes before numbering, so a refused packet takes no number.
  if (answerSlot && pendingClients_.size() >= kBrokerMaxPending) {
    qTrace(kTraceServer, "pending clients: list full, packet dropped\n");
    return false;
  }
  uint8_t wire[kPacketMaxWire];
  size_t n = 0;
  if (qPacket_GetBytes(packet, wire, sizeof wire, &n) != qErrNone) return false;
  const uint32_t number = nextNumber_++;
  if (!out_.toSync(number, answerSlot, wire, n)) {
    qTrace(kTraceServer, "module queue full, packet dropped\n");
    return false;
  }
  // Entries are pushed only once queued, in increasing number order, which pendingFor relies on.
  if (answerSlot) pendingClients_.push_back(Pending{number, identity, 0, false});
  return true;
}

qServerBroker::Pending* qServerBroker::pendingFor(uint32_t number) {
  while (!pendingClients_.empty() && sBefore(pendingClients_.front().number, number)) popFront();
  if (pendingClients_.empty() || pendingClients_.front().number != number) return nullptr;
  return &pendingClients_.front();
}

void qServerBroker::popFront() {
  pendingClients_.pop_front();
  // The expected count always belongs to the front entry, so it resets when that entry leaves.
  expectedResponses_ = 0;
}

void qServerBroker::syncMessage(const uint8_t* header, size_t headerSize, const uint8_t* payload, size_t payloadSize) {
  SyncHeader h;
  if (!sSyncHeaderRead(header, headerSize, &h)) return;
  Pending* pending = pendingFor(h.number);
  if (h.kind == kSyncCommand) {
    // A second announcement for the same request is ignored. The count is big-endian in payload
    // bytes 1 and 2: 0x01, 0x02 gives 258.
    if (payload == nullptr || payloadSize != kSyncCommandSize || pending == nullptr || pending->announced) return;
    // The module never took the request, so its client waits no longer.
    if (payload[0] == kSyncCommandDropped) {
      popFront();
    } else if (payload[0] == kSyncCommandAnswers) {
      pending->announced = true;
      pending->answersLeft = static_cast<uint16_t>(payload[1] << 8 | payload[2]);
      expectedResponses_ = pending->answersLeft;
      if (pending->answersLeft == 0) popFront();
    }
    return;
  }
  if (h.kind != kSyncAnswer) return;
  if (pending == nullptr || !pending->announced || pending->answersLeft == 0) {
    qTrace(kTraceServer, "Error, sending more packets then expected\n");
    return;
  }
  // The identity is copied because popFront may destroy the entry.
  const std::string identity = pending->identity;
  if (--pending->answersLeft == 0) {
    popFront();
  } else {
    expectedResponses_ = pending->answersLeft;
  }
  // The send result is not checked here, so answers for a client that left are lost.
  out_.toClient(identity, payload, payloadSize);
}

void qServerBroker::streamFrame(const uint8_t* bytes, size_t n, bool (*pick)(const std::string&)) {
  for (auto it = streamClients_.begin(); it != streamClients_.end();) {
    // Clients that pick rejects are skipped; only Gone removes a client, Dropped keeps it.
    if (pick != nullptr && !pick(*it)) {
      ++it;
    } else if (out_.toClient(*it, bytes, n) == BrokerSend::Gone) {
      qTrace(kTraceServer, "stream client gone, removed\n");
      it = streamClients_.erase(it);
    } else {
      ++it;
    }
  }
}
