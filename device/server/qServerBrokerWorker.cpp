// Server thread of the sharing server: the frontend, the requests to the module and the beacon.
#include <arpa/inet.h>
#include <zmq.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "device/common/qDiscoveryInterfaces.h"
#include "device/common/qDiscoveryQEther.h"
#include "qServerBroker.h"
#include "qServerInproc.h"
#include "qServerModuleChannel.h"
#include "qSharedSocket.h"
#include "qServerWorkers.h"
#include "device/common/qTime.h"
#include "corvantis/qTrace.h"
#include "device/common/zSysInterrupt.h"

namespace {

// Caps one pass, so that the pipe, the beacon, the module channel's pump and in-process delivery
// get their turn between batches even while clients keep sending.
constexpr unsigned kMessagesPerWake = 64;   // client messages taken before the others get a turn
constexpr int kBeaconIntervalMs = 100;

// Takes the client messages waiting on the frontend; server lock held.
void _serverWorker_broker_frontend(qServer* server) {
  // A client message is expected as two parts, the client's identity and then the packet bytes,
  // which go to the broker in that order.
  std::string parts[2];
  for (unsigned i = 0; i < kMessagesPerWake; ++i) {
    size_t n = sReceiveParts(server->frontend, parts, 2);
    // Zero parts means nothing more is waiting, which ends the batch before the cap.
    if (n == 0) break;
    if (n != 2) {
      qTrace(kTraceServer, "client message of %d parts dropped\n", static_cast<int>(n));
      continue;
    }
    server->broker->clientFrame(parts[0], reinterpret_cast<const uint8_t*>(parts[1].data()), parts[1].size());
  }
}

// Longest wait of the server thread: the poll interval, or less when an answer window ends
// sooner.
int sWaitMs(qServer* server) {
  qServerModuleChannel::Clock::time_point deadline;
  {
    // The channel's deadline is guarded by the frontend lock, since writers in other threads pump
    // the same channel.
    std::lock_guard<std::mutex> guard(server->frontendShared->lock());
    deadline = server->channel->deadline();
  }
  const auto now = qServerModuleChannel::Clock::now();
  if (deadline == qServerModuleChannel::Clock::time_point::max()) return static_cast<int>(kServerPollMs);
  if (deadline <= now) return 0;
  // The cast truncates, so one millisecond is added to wake just after the window ends rather than
  // just before it. Example: 250.4 ms left gives 250 + 1 = 251, below 1000, so 251 is returned;
  // 5000 ms left gives the 1000 ms poll interval.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
  return left < static_cast<long long>(kServerPollMs) ? static_cast<int>(left) : static_cast<int>(kServerPollMs);
}

// Handles one beacon heard by the beacon actor, sent as the sender's address text and then the
// content frame. A matching beacon starts this server publishing its specifier unless a publish
// period is already open.
void _serverWorker_broker_beacon(qServer* server) {
  zmsg_t* message = zmsg_recv(server->discoveryActor);
  if (message == nullptr) return;
  char* senderText = zmsg_popstr(message);
  zframe_t* content = zmsg_pop(message);
  linkSpec spec = _createNetworkSpec(server);
  // A local-only server advertises the loopback interface instead of its network address.
  if (server->localOnly != 0) spec.ipAddress = kLoopbackInterface;
  const size_t prefix = std::strlen(kBeaconDiscoveryText);
  if (server->model.load() == 0) {
    qTrace(kTraceServer, "Discovery not allowed (beacon), model not set.\n");
  } else if (content != nullptr && zframe_size(content) >= prefix &&
             std::memcmp(zframe_data(content), kBeaconDiscoveryText, prefix) == 0) {
    in_addr sender{};
    bool known = senderText != nullptr && inet_pton(AF_INET, senderText, &sender) == 1;
    // In local-only mode a beacon from another host, or from an address that does not parse, opens
    // the publish period without publishing. Until that period ends, a matching beacon from this
    // host publishes nothing either.
    if (server->localOnly != 0 && (!known || sender.s_addr != server->beaconAddress)) {
      server->beaconPublishing = 1;
      server->beaconStart = qTime_GetMonotonicMS();
      qTrace(kTraceServer, "Heard outside beacon, ignoring because we are local\n");
    } else if (server->beaconPublishing == 0) {
      // "sbi" sends the command text, the specifier's raw bytes and the interval, so the specifier
      // is published every 100 ms until SILENCE is sent.
      zsock_send(server->discoveryActor, "sbi", "PUBLISH", &spec, sizeof spec, kBeaconIntervalMs);
      server->beaconPublishing = 1;
      server->beaconStart = qTime_GetMonotonicMS();
    }
  }
  // Every popped piece is freed on every branch; the destroy calls accept the null pointers left
  // when a pop found nothing.
  zframe_destroy(&content);
  zstr_free(&senderText);
  zmsg_destroy(&message);
}

}  // namespace

void _serverWorker_broker(zsock_t* pipe, void* args) {
  auto* server = static_cast<qServer*>(args);
  qSharedSocket& frontend = *server->frontendShared;
  // The poll order is the actor pipe, the frontend, the wake descriptor used by in-process
  // writers, and the beacon actor. The fourth item is polled only when count is 4.
  zmq_pollitem_t items[4] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
                             {nullptr, frontend.fd(), ZMQ_POLLIN, 0},
                             {nullptr, frontend.wakeFd(), ZMQ_POLLIN, 0},
                             {nullptr, 0, ZMQ_POLLIN, 0}};
  int count = 3;
  if (server->beaconMode != 0 && server->discoveryActor != nullptr) {
    items[3].socket = zsock_resolve(server->discoveryActor);
    count = 4;
  }
  // Tells the thread that started the actor that the loop is about to run.
  zsock_signal(pipe, 0);
  bool running = true;
  while (running) {
    const int rc = zmq_poll(items, count, sWaitMs(server));
    zSysInterruptHandler_process();  // interrupts are passed on, not obeyed
    if (rc < 0 && zmq_errno() == ETERM) break;  // the messaging context is ending
    if (rc > 0 && (items[0].revents & ZMQ_POLLIN) != 0) {
      std::string part;
      // Any message on the pipe ends the loop; only its first part is read.
      if (sReceiveParts(pipe, &part, 1) != 0) running = false;
    }
    // Clears the wake raised by an in-process writer that left bytes for client links.
    if (rc > 0 && (items[2].revents & ZMQ_POLLIN) != 0) frontend.consumeWake();
    if (rc > 0 && count == 4 && (items[3].revents & ZMQ_POLLIN) != 0) _serverWorker_broker_beacon(server);
    // Runs on every pass, timeouts included, so that the pump closes answer windows whose deadline
    // has passed. The flush happens after the lock is released because qServerInproc_Flush takes
    // the lock itself.
    if (running) {
      bool deliver = false;
      {
        std::lock_guard<std::mutex> guard(frontend.lock());
        _serverWorker_broker_frontend(server);
        server->channel->pump();
        frontend.settle();
        deliver = !server->pendingLinks.empty();
      }
      if (deliver) qServerInproc_Flush(server);
    }
    // Once kServerBeaconPublishMs (2000 ms) has passed since beaconStart, publishing is silenced
    // and the flag cleared, so a later matching beacon can publish again.
    if (server->beaconPublishing != 0 && qTime_GetMonotonicMS() - server->beaconStart > kServerBeaconPublishMs) {
      if (server->discoveryActor != nullptr) zstr_sendx(server->discoveryActor, "SILENCE", nullptr);
      server->beaconPublishing = 0;
    }
  }
  // Release ordering makes all of this thread's work visible to whoever reads the counter before
  // tearing the server down.
  server->actorsEnded.fetch_add(1, std::memory_order_release);
}
