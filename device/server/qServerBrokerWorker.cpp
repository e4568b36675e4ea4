// Broker thread of the sharing server: the frontend, the internal channels and the beacon.
#include <arpa/inet.h>
#include <zmq.h>

#include <cerrno>
#include <cstring>

#include "qDiscoveryInterfaces.h"
#include "qDiscoveryQEther.h"
#include "qServerBroker.h"
#include "qServerSyncChannel.h"
#include "qServerWorkers.h"
#include "qTime.h"
#include "qTrace.h"
#include "zSysInterrupt.h"

namespace {

constexpr unsigned kMessagesPerWake = 64;   // taken from one socket before the others get a turn
constexpr int kBeaconIntervalMs = 100;
constexpr uint8_t kFlushSignal = 5;

// The broker's messages on the server's sockets.
class SocketOutput : public BrokerOutput {
 public:
  explicit SocketOutput(qServer* server) : server_(server) {}

  bool toSync(uint32_t number, bool answerSlot, const uint8_t* wire, size_t n) override {
    uint8_t header[kSyncHeaderSize];
    sSyncHeaderWrite(SyncHeader{number, static_cast<uint8_t>(answerSlot ? 1 : 0)}, header);
    void* socket = zsock_resolve(server_->syncBrokerSocket);
    if (zmq_send(socket, header, sizeof header, ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0) return false;
    return zmq_send(socket, wire, n, ZMQ_DONTWAIT) >= 0;  // later parts follow the first
  }

  BrokerSend toClient(const std::string& identity, const uint8_t* bytes, size_t n) override {
    void* socket = zsock_resolve(server_->frontend);
    if (zmq_send(socket, identity.data(), identity.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0)
      return zmq_errno() == EHOSTUNREACH ? BrokerSend::Gone : BrokerSend::Dropped;
    zmq_send(socket, bytes, n, ZMQ_DONTWAIT);
    return BrokerSend::Sent;
  }

 private:
  qServer* server_;
};

// True when the pipe asks the thread to end; the flush signal empties the pending clients.
bool sPipeMessage(zsock_t* pipe, qServerBroker& broker) {
  std::string part;
  size_t parts = sReceiveParts(pipe, &part, 1);
  if (parts == 0) return false;
  if (parts == 1 && part.size() == 8 && static_cast<uint8_t>(part[0]) == kFlushSignal) {
    broker.flush();
    return false;
  }
  return true;
}

void _serverWorker_broker_frontend(qServer* server, qServerBroker& broker) {
  std::string parts[2];
  for (unsigned i = 0; i < kMessagesPerWake; ++i) {
    size_t n = sReceiveParts(server->frontend, parts, 2);
    if (n == 0) break;
    if (n != 2) {
      qTrace(kTraceServer, "client message of %d parts dropped\n", static_cast<int>(n));
      continue;
    }
    broker.clientFrame(parts[0], reinterpret_cast<const uint8_t*>(parts[1].data()), parts[1].size());
  }
}

void _serverWorker_broker_sync(qServer* server, qServerBroker& broker) {
  std::string parts[2];
  for (unsigned i = 0; i < kMessagesPerWake; ++i) {
    size_t n = sReceiveParts(server->syncBrokerSocket, parts, 2);
    if (n == 0) break;
    if (n != 2) continue;
    broker.syncMessage(reinterpret_cast<const uint8_t*>(parts[0].data()), parts[0].size(),
                       reinterpret_cast<const uint8_t*>(parts[1].data()), parts[1].size());
  }
  server->expectedResponses = broker.expectedResponses();
}

void _serverWorker_broker_streaming(qServer* server, qServerBroker& broker) {
  std::string part;
  for (unsigned i = 0; i < kMessagesPerWake; ++i) {
    size_t n = sReceiveParts(server->streamBrokerSocket, &part, 1);
    if (n == 0) break;
    if (n == 1) broker.streamFrame(reinterpret_cast<const uint8_t*>(part.data()), part.size());
  }
}

void _serverWorker_broker_beacon(qServer* server) {
  zmsg_t* message = zmsg_recv(server->discoveryActor);
  if (message == nullptr) return;
  char* senderText = zmsg_popstr(message);
  zframe_t* content = zmsg_pop(message);
  linkSpec spec = _createNetworkSpec(server);
  if (server->localOnly != 0) spec.ipAddress = kLoopbackInterface;
  const size_t prefix = std::strlen(kBeaconDiscoveryText);
  if (server->model.load() == 0) {
    qTrace(kTraceServer, "Discovery not allowed (beacon), model not set.\n");
  } else if (content != nullptr && zframe_size(content) >= prefix &&
             std::memcmp(zframe_data(content), kBeaconDiscoveryText, prefix) == 0) {
    in_addr sender{};
    bool known = senderText != nullptr && inet_pton(AF_INET, senderText, &sender) == 1;
    if (server->localOnly != 0 && (!known || sender.s_addr != server->beaconAddress)) {
      server->beaconPublishing = 1;
      server->beaconStart = qTime_GetMonotonicMS();
      qTrace(kTraceServer, "Heard outside beacon, ignoring because we are local\n");
    } else if (server->beaconPublishing == 0) {
      zsock_send(server->discoveryActor, "sbi", "PUBLISH", &spec, sizeof spec, kBeaconIntervalMs);
      server->beaconPublishing = 1;
      server->beaconStart = qTime_GetMonotonicMS();
    }
  }
  zframe_destroy(&content);
  zstr_free(&senderText);
  zmsg_destroy(&message);
}

}  // namespace

void _serverWorker_broker(zsock_t* pipe, void* args) {
  auto* server = static_cast<qServer*>(args);
  SocketOutput output(server);
  qServerBroker broker(output);
  zpoller_t* poller = zpoller_new(pipe, server->syncBrokerSocket, server->frontend, server->streamBrokerSocket, nullptr);
  if (poller != nullptr && server->beaconMode != 0 && server->discoveryActor != nullptr)
    zpoller_add(poller, server->discoveryActor);
  if (poller != nullptr) zpoller_set_nonstop(poller, true);  // interrupts are passed on, not obeyed
  zsock_signal(pipe, 0);
  bool running = poller != nullptr;
  while (running) {
    void* which = zpoller_wait(poller, static_cast<int>(kServerPollMs));
    zSysInterruptHandler_process();
    if (which == pipe) {
      running = !sPipeMessage(pipe, broker);
    } else if (which == server->syncBrokerSocket) {
      _serverWorker_broker_sync(server, broker);
    } else if (which == server->frontend) {
      _serverWorker_broker_frontend(server, broker);
    } else if (which == server->streamBrokerSocket) {
      _serverWorker_broker_streaming(server, broker);
    } else if (which != nullptr && which == server->discoveryActor) {
      _serverWorker_broker_beacon(server);
    } else if (which == nullptr && zpoller_terminated(poller)) {
      running = false;  // the messaging context is ending
    }
    if (server->beaconPublishing != 0 && qTime_GetMonotonicMS() - server->beaconStart > kServerBeaconPublishMs) {
      if (server->discoveryActor != nullptr) zstr_sendx(server->discoveryActor, "SILENCE", nullptr);
      server->beaconPublishing = 0;
    }
  }
  zpoller_destroy(&poller);
  server->actorsEnded.fetch_add(1, std::memory_order_release);
}
