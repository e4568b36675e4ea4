// Discovery thread of a sharing server in loopback mode: answers the loopback multicast probe
// with the server's specifier.
#include <zmq.h>

#include "device/common/qDiscoveryInterfaces.h"
#include "device/common/qDiscoveryQEther.h"
#include "device/common/qMulticast.h"
#include "qServerWorkers.h"
#include "corvantis/qTrace.h"
#include "device/common/zSysInterrupt.h"

namespace {

// The first probe port no other server holds, with its answer sender.
bool sOpenDiscoveryPorts(qMulticast** receiver, qMulticast** sender) {
  // Tries probe and answer ports in pairs at the same offset k. Example: if another server holds
  // the probe port at k = 0, the receiver fails and k = 1 is tried. If only the answer port fails,
  // the receiver is freed before moving on.
  for (unsigned k = 0; k < kServerPorts; ++k) {
    *receiver = qMulticast_Create(kLoopbackInterface, kServerGroup, static_cast<uint16_t>(kServerProbePort + k),
                                  kMulticastReceiver);
    if (*receiver == nullptr) continue;
    *sender = qMulticast_Create(kLoopbackInterface, kServerGroup, static_cast<uint16_t>(kServerAnswerPort + k),
                                kMulticastSender);
    if (*sender != nullptr) {
      qTrace(kTraceServer, "discovery on probe port %u\n", kServerProbePort + k);
      return true;
    }
    qMulticast_Destroy(receiver);
  }
  return false;
}

void sAnswerProbe(qServer* server, qMulticast* receiver, qMulticast* sender) {
  uint32_t probe = 0;
  // Only a datagram of exactly four bytes equal to kServerProbe gets an answer; anything else is
  // read and ignored.
  if (qMulticast_Receive(receiver, &probe, sizeof probe) != static_cast<int>(sizeof probe) || probe != kServerProbe) return;
  if (server->model.load() == 0) {
    qTrace(kTraceServer, "Discovery not allowed (Multicast), model not set.\n");
    return;
  }
  linkSpec spec = _createNetworkSpec(server);
  // The answer goes out on the answer port paired with the probe port that was heard.
  qMulticast_Send(sender, &spec, sizeof spec);
}

}  // namespace

void _serverWorker_multicastDiscovery(zsock_t* pipe, void* args) {
  auto* server = static_cast<qServer*>(args);
  qMulticast* receiver = nullptr;
  qMulticast* sender = nullptr;
  if (!sOpenDiscoveryPorts(&receiver, &sender)) qTrace(kTraceServer, "no discovery port free: not discoverable\n");
  // The actor signals ready even when no port was free; it then polls only its pipe until told to
  // stop.
  zsock_signal(pipe, 0);
  // The probe and the pipe are waited for together, so a probe is answered at once.
  zmq_pollitem_t items[2] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
                             {nullptr, receiver != nullptr ? receiver->socket : -1, ZMQ_POLLIN, 0}};
  const int count = receiver != nullptr ? 2 : 1;
  while (true) {
    int ready = zmq_poll(items, count, static_cast<long>(kServerPollMs));
    zSysInterruptHandler_process();
    if (ready < 0 && zmq_errno() == ETERM) break;
    // A timeout or an error other than ETERM just polls again.
    if (ready <= 0) continue;
    // A pipe message ends the thread, even when a probe is ready on the same wake.
    if (items[0].revents & ZMQ_POLLIN) break;
    if (count == 2 && (items[1].revents & ZMQ_POLLIN)) sAnswerProbe(server, receiver, sender);
  }
  if (receiver != nullptr) qMulticast_Destroy(&receiver);
  if (sender != nullptr) qMulticast_Destroy(&sender);
  // Release ordering makes this thread's last steps visible before the server is torn down.
  server->actorsEnded.fetch_add(1, std::memory_order_release);
}
