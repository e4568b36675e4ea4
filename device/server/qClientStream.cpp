#include "qClientStream.h"

#include <arpa/inet.h>
#include <zmq.h>

#include <new>
#include <string>

#include "qDiscoveryInterfaces.h"
#include "qServer.h"
#include "qServerWorkers.h"
#include "qTrace.h"
#include "zSysInterrupt.h"

namespace {

constexpr int kClientMaxMessage = 64 * 1024;  // a bigger message from the server drops the connection

// Relay thread: frames from the server to the incoming pair, frames of the outgoing pair to
// the server.
void _broker_task(zsock_t* pipe, void* args) {
  auto* c = static_cast<qClientStream*>(args);
  zpoller_t* poller = zpoller_new(pipe, c->clientSocket, c->outgoingConnected, nullptr);
  if (poller != nullptr) zpoller_set_nonstop(poller, true);
  zsock_signal(pipe, 0);
  bool running = poller != nullptr;
  while (running) {
    void* which = zpoller_wait(poller, static_cast<int>(kServerPollMs));
    zSysInterruptHandler_process();
    if (which == pipe) break;
    zsock_t* from = nullptr;
    zsock_t* to = nullptr;
    if (which == c->clientSocket) {
      from = c->clientSocket;
      to = c->incomingConnected;
    } else if (which == c->outgoingConnected) {
      from = c->outgoingConnected;
      to = c->clientSocket;
    } else if (which == nullptr && zpoller_terminated(poller)) {
      break;
    }
    for (unsigned i = 0; from != nullptr && i < 64; ++i) {
      zmq_msg_t msg;
      zmq_msg_init(&msg);
      if (zmq_msg_recv(&msg, zsock_resolve(from), ZMQ_DONTWAIT) < 0) {
        zmq_msg_close(&msg);
        break;
      }
      // One frame per message: later parts of a message are dropped.
      bool more = zmq_msg_more(&msg) != 0;
      if (!sSendRetrying(to, zmq_msg_data(&msg), zmq_msg_size(&msg)))
        qTrace(kTraceClient, "client: frame of %d bytes dropped\n", static_cast<int>(zmq_msg_size(&msg)));
      zmq_msg_close(&msg);
      while (more) {
        zmq_msg_init(&msg);
        if (zmq_msg_recv(&msg, zsock_resolve(from), 0) < 0) more = false;
        else more = zmq_msg_more(&msg) != 0;
        zmq_msg_close(&msg);
      }
    }
  }
  zpoller_destroy(&poller);
  c->relayEnded.fetch_add(1, std::memory_order_release);
}

void sDestroyClient(qClientStream* c) {
  if (c == nullptr) return;
  _signalWaitDestroyActor(&c->relayActor);
  c->relayEnded.load(std::memory_order_acquire);
  if (c->poller != nullptr) zpoller_destroy(&c->poller);
  for (zsock_t** s : {&c->clientSocket, &c->outgoingBound, &c->outgoingConnected, &c->incomingBound, &c->incomingConnected})
    if (*s != nullptr) zsock_destroy(s);
  if (c->frame != nullptr) zframe_destroy(&c->frame);
  delete c;
}

qErr _sZeroMQStreamGet(uint8_t* out, void* ref) {
  auto* c = static_cast<qClientStream*>(ref);
  if (c == nullptr || out == nullptr) return qErrParam;
  if (c->frame == nullptr) {
    void* which = zpoller_wait(c->poller, static_cast<int>(kServerPollMs));
    if (which == nullptr) return qErrNotReady;
    if (which != c->incomingBound) return qErrUnknown;
    c->frame = zframe_recv(c->incomingBound);  // waiting: the poller saw it
    if (c->frame == nullptr) return qErrNotReady;
    c->index = 0;
    c->size = zframe_size(c->frame);
    if (c->size == 0) {
      zframe_destroy(&c->frame);
      return qErrIndexRange;
    }
  }
  *out = zframe_data(c->frame)[c->index++];
  if (c->index >= c->size) zframe_destroy(&c->frame);
  return qErrNone;
}

qErr _sZeroMQStreamPut(const uint8_t*, void*) { return qErrUnimplemented; }

qErr _sZeroMQStreamWrite(const uint8_t* data, size_t n, void* ref) {
  auto* c = static_cast<qClientStream*>(ref);
  if (c == nullptr || data == nullptr) return qErrNone;
  if (!sSendRetrying(c->outgoingBound, data, n))
    qTrace(kTraceClient, "client: write of %d bytes dropped\n", static_cast<int>(n));
  return qErrNone;
}

qErr _sZeroMQStreamDelete(void* ref) {
  sDestroyClient(static_cast<qClientStream*>(ref));
  return qErrNone;
}

}  // namespace

qErr qStream_CreateClient(uint32_t address, uint16_t port, qStream** stream) {
  if (stream == nullptr) return qErrParam;
  *stream = nullptr;
  zSysInterrupt_keepSystemHandling();
  char text[INET_ADDRSTRLEN] = {};
  if (qDiscovery_ConvertIPv4Interface(address, text, sizeof text) == 0) return qErrParam;
  auto* c = new (std::nothrow) qClientStream;
  if (c == nullptr) return qErrMemory;
  c->outgoingBound = sNewSocket(ZMQ_DEALER);
  c->outgoingConnected = sNewSocket(ZMQ_DEALER);
  c->incomingBound = sNewSocket(ZMQ_DEALER);
  c->incomingConnected = sNewSocket(ZMQ_DEALER);
  c->clientSocket = sNewSocket(ZMQ_DEALER);
  if (c->outgoingBound == nullptr || c->outgoingConnected == nullptr || c->incomingBound == nullptr ||
      c->incomingConnected == nullptr || c->clientSocket == nullptr) {
    sDestroyClient(c);
    return qErrMemory;
  }
  bool paired = sConnectPair(c->outgoingBound, c->outgoingConnected, "client-out");
  if (!paired) qTrace(kTraceClient, "client: outgoing connecting fail\n");
  paired = paired && sConnectPair(c->incomingBound, c->incomingConnected, "client-in");
  zsock_set_maxmsgsize(c->clientSocket, kClientMaxMessage);
  if (!paired || zsock_connect(c->clientSocket, "tcp://%s:%d", text, static_cast<int>(port)) != 0) {
    qTrace(kTraceClient, "client: cannot connect to tcp://%s:%d\n", text, static_cast<int>(port));
    sDestroyClient(c);
    return qErrConnection;
  }
  c->poller = zpoller_new(c->incomingBound, nullptr);
  if (c->poller != nullptr) zpoller_set_nonstop(c->poller, true);
  c->relayActor = c->poller != nullptr ? zactor_new(_broker_task, c) : nullptr;
  if (c->relayActor != nullptr)
    *stream = qStream_Create(_sZeroMQStreamGet, _sZeroMQStreamPut, _sZeroMQStreamWrite, _sZeroMQStreamDelete, c);
  if (*stream == nullptr) {
    sDestroyClient(c);
    return qErrResource;
  }
  return qErrNone;
}
