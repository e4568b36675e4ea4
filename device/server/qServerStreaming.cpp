// Device-link filter of the sharing server, run by the device link's in-pipe thread for every
// packet from the module: streamed packets go to the streaming clients (in this process with
// the rest of the block of received bytes, over the network in batches); anything else but a
// heartbeat is the answer the server waits for, or, when it waits for none, left on the device
// link's inbound FIFO for its other holders. Answers go to their client and the next request to
// the module from this thread; what is for client links in this process is handed to them once
// the block is through (the filter's flush).
#include <cstddef>
#include <cstring>
#include <mutex>

#include "qServerBroker.h"
#include "qServerInproc.h"
#include "qServerModuleChannel.h"
#include "qServerWorkers.h"
#include "qSharedSocket.h"
#include "corvantis/qUEI.h"

namespace {

bool sIsHeartbeat(const qPacket* p) { return p->dataSize == 2 && p->data[0] == 0; }

bool sIsNetworkClient(const std::string& identity) { return !qServerInproc_IsClient(identity); }

// The streamed packets gathered for the in-process clients go to them; server lock held.
void sPassInprocStream(qServer* server) {
  if (server->inprocStreamLength == 0) return;
  server->broker->streamFrame(server->inprocStream, server->inprocStreamLength, qServerInproc_IsClient);
  server->inprocStreamLength = 0;
  server->inprocWork.store(true, std::memory_order_relaxed);
}

// The network clients' batch goes to them; server lock held.
void sPassNetworkStream(qServer* server) {
  if (server->streamLength == 0) return;
  const uint64_t sends = server->frontendSends;
  server->broker->streamFrame(server->streamBuffer, server->streamLength, sIsNetworkClient);
  server->streamLength = 0;
  // A used frontend may have taken its input notice; without a network client it was not used.
  if (server->frontendSends != sends) server->frontendShared->settle();
}

}  // namespace

uint8_t _streamingPacketFilter(const qPacket* packet, void* ref) {
  auto* server = static_cast<qServer*>(ref);
  if (server == nullptr) return 0;
  if (qUEI_isStreamPacket(packet)) {  // a valid packet
    // The stream buffers belong to this thread (the filter's mutex): a sample takes the
    // server's lock only when a buffer is full.
    if (packet->dataSize > kPacketMaxData) return 1;
    const size_t n = 2 + size_t(packet->dataSize);
    if (size_t(server->inprocStreamLength) + kPacketMaxWire > sizeof server->inprocStream) {
      std::lock_guard<std::mutex> guard(server->frontendShared->lock());
      sPassInprocStream(server);
    }
    // Clients in this process take it with the rest of the block; network clients in the
    // next batch. Its wire bytes (address, length, data) lie in the packet in that order: a
    // copy of the longest packet's size is cheaper than one of its own, and the buffers have
    // that room (a network batch goes out past kServerStreamFlushAt).
    static_assert(offsetof(qPacket, data) == offsetof(qPacket, address) + 2, "wire order in qPacket");
    static_assert(size_t(kServerStreamFlushAt) + kPacketMaxWire <= kServerStreamBufferSize, "room for a packet");
    std::memcpy(server->inprocStream + server->inprocStreamLength, &packet->address, kPacketMaxWire);
    server->inprocStreamLength = static_cast<uint16_t>(server->inprocStreamLength + n);
    std::memcpy(server->streamBuffer + server->streamLength, &packet->address, kPacketMaxWire);
    server->streamLength = static_cast<uint16_t>(server->streamLength + n);
    if (server->streamLength > kServerStreamFlushAt) {
      std::lock_guard<std::mutex> guard(server->frontendShared->lock());
      sPassNetworkStream(server);
    }
    server->inprocWork.store(true, std::memory_order_relaxed);
    return 1;
  }
  if (!qVALIDPACKET(packet)) return 0;
  const bool heartbeat = sIsHeartbeat(packet);
  uint8_t consumed = 0;
  std::lock_guard<std::mutex> guard(server->frontendShared->lock());
  if (heartbeat) {
    sPassNetworkStream(server);  // a heartbeat ends the network clients' batch
    return 0;                    // and is answered by the link
  }
  // Samples received before an answer reach its client before it.
  sPassInprocStream(server);
  const uint64_t sends = server->frontendSends;
  if (server->channel->received(packet)) {
    consumed = 1;
    // A used frontend may have taken its input notice.
    if (server->frontendSends != sends) server->frontendShared->settle();
    server->inprocWork.store(true, std::memory_order_relaxed);  // the answer may be for a client link here
  }
  return consumed;
}

void _streamingPacketFlush(void* ref) {
  auto* server = static_cast<qServer*>(ref);
  // Transports read a byte at a time flush after every byte: nothing to do is found cheaply.
  if (server == nullptr || !server->inprocWork.exchange(false, std::memory_order_relaxed)) return;
  bool deliver = false;
  {
    std::lock_guard<std::mutex> guard(server->frontendShared->lock());
    sPassInprocStream(server);
    deliver = !server->pendingLinks.empty();
  }
  server->inprocWork.store(false, std::memory_order_relaxed);  // the filter runs on this thread only
  if (deliver) qServerInproc_Flush(server);
}
