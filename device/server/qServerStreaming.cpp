// Streaming filter of the sharing server, run by the device link's in-pipe thread for every
// received packet: streamed packets are collected and sent to the broker in batches.
#include <cstring>

#include "qServerWorkers.h"
#include "qTrace.h"
#include "qUEI.h"

namespace {

bool sIsHeartbeat(const qPacket* p) { return p->dataSize == 2 && p->data[0] == 0; }

}  // namespace

uint8_t _streamingPacketFilter(const qPacket* packet, void* ref) {
  auto* server = static_cast<qServer*>(ref);
  if (server == nullptr || !qVALIDPACKET(packet)) return 0;
  uint8_t consumed = 0;
  if (qUEI_isStreamPacket(packet)) {
    size_t n = 0;
    if (qPacket_GetBytes(packet, server->streamBuffer + server->streamLength,
                         sizeof server->streamBuffer - server->streamLength, &n) == qErrNone) {
      server->streamLength = static_cast<uint16_t>(server->streamLength + n);
    }
    consumed = 1;
  }
  if ((sIsHeartbeat(packet) || server->streamLength > kServerStreamFlushAt) && server->streamLength > 0) {
    if (!sSendRetrying(server->streamSendSocket, server->streamBuffer, server->streamLength))
      qTrace(kTraceServer, "streamed batch of %d bytes dropped\n", static_cast<int>(server->streamLength));
    server->streamLength = 0;
  }
  return consumed;
}
