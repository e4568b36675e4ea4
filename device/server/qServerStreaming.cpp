// Device-link filter of the sharing server, run by the device link's in-pipe thread for every
// packet from the module: streamed packets go to the streaming clients (in this process at once,
// over the network in batches); anything else but a heartbeat is the answer the server waits
// for, or, when it waits for none, left on the device link's inbound FIFO for its other
// holders. Answers go to their client and the next request to the module from this thread.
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

}  // namespace

uint8_t _streamingPacketFilter(const qPacket* packet, void* ref) {
  auto* server = static_cast<qServer*>(ref);
  if (server == nullptr || !qVALIDPACKET(packet)) return 0;
  const bool heartbeat = sIsHeartbeat(packet);
  uint8_t consumed = 0;
  bool sent = false;  // the frontend was used: its input notice may have been taken
  bool deliver = false;
  {
    std::lock_guard<std::mutex> guard(server->frontendShared->lock());
    if (qUEI_isStreamPacket(packet)) {
      size_t n = 0;
      if (qPacket_GetBytes(packet, server->streamBuffer + server->streamLength,
                           sizeof server->streamBuffer - server->streamLength, &n) == qErrNone) {
        // Clients in this process take it at once; network clients in the next batch.
        server->broker->streamFrame(server->streamBuffer + server->streamLength, n, qServerInproc_IsClient);
        server->streamLength = static_cast<uint16_t>(server->streamLength + n);
      }
      consumed = 1;
    } else if (!heartbeat && server->channel->received(packet)) {
      consumed = 1;
      sent = true;
    }
    if ((heartbeat || server->streamLength > kServerStreamFlushAt) && server->streamLength > 0) {
      server->broker->streamFrame(server->streamBuffer, server->streamLength, sIsNetworkClient);
      server->streamLength = 0;
      sent = true;
    }
    if (sent) server->frontendShared->settle();
    deliver = !server->deliveries.empty();
  }
  if (deliver) qServerInproc_Flush(server);
  return consumed;
}
