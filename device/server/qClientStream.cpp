/*
 * Builds a stream to a sharing server over a ZeroMQ DEALER socket, or takes the in-process client
 * stream when qServerInproc_CreateClient gives one. Reads take one frame off the socket under the
 * shared socket's lock, then hand out its bytes across calls until the frame is used up. Writes
 * send each run of bytes as one message, retrying while the socket would block. An interrupt sets
 * a flag and wakes the reader's wait; the reader clears the flag when it sees it.
 */
#include "qClientStream.h"

#include <arpa/inet.h>
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "device/common/qDiscoveryInterfaces.h"
#include "qServer.h"
#include "qServerInproc.h"
#include "qServerWorkers.h"
#include "device/common/qTime.h"
#include "corvantis/qTrace.h"
#include "device/common/zSysInterrupt.h"

namespace {

constexpr int kClientMaxMessage = 64 * 1024;  // a bigger message from the server drops the connection
// With 1 ms between tries, a write is dropped after about 99 ms of pauses.
constexpr int kSendTries = 100;
constexpr uint32_t kSendPauseMs = 1;

// Also takes clients that are only partly built, so each creation failure can call it. The held
// frame is closed only while holding is set.
void sDestroyClient(qClientStream* c) {
  if (c == nullptr) return;
  if (c->holding) zmq_msg_close(&c->frame);
  delete c->shared;
  if (c->clientSocket != nullptr) zsock_destroy(&c->clientSocket);
  delete c;
}

// Takes the next frame off the socket, under its lock; false when none is waiting. Later
// parts of a message are dropped: the server sends one frame per message.
bool sTakeFrame(qClientStream* c) {
  std::lock_guard<std::mutex> guard(c->shared->lock());
  void* socket = c->shared->socket();
  // The frame is live only while got is true; a failed receive closes it again at once.
  zmq_msg_init(&c->frame);
  bool got = zmq_msg_recv(&c->frame, socket, ZMQ_DONTWAIT) >= 0;
  if (got) {
    bool more = zmq_msg_more(&c->frame) != 0;
    while (more) {
      zmq_msg_t rest;
      zmq_msg_init(&rest);
      // The rest of a multipart message has already arrived with its first part, so the blocking
      // receive does not wait.
      more = zmq_msg_recv(&rest, socket, 0) >= 0 && zmq_msg_more(&rest) != 0;
      zmq_msg_close(&rest);
    }
  } else {
    zmq_msg_close(&c->frame);
  }
  return got;
}

// Makes sure a frame is in hand, waiting up to the poll interval for one.
qErr sHoldFrame(qClientStream* c) {
  if (c->holding) return qErrNone;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServerPollMs);
  while (!sTakeFrame(c)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // exchange clears the flag, so one interrupt ends only one wait.
    if (left <= 0 || c->interrupted.exchange(false)) return qErrNotReady;
    c->shared->wait(static_cast<int>(left));
    zSysInterruptHandler_process();
    if (c->interrupted.exchange(false)) return qErrNotReady;
  }
  c->holding = true;
  c->index = 0;
  // An empty frame is dropped and gives qErrIndexRange, so a reader never gets success with no
  // byte.
  if (zmq_msg_size(&c->frame) == 0) {
    zmq_msg_close(&c->frame);
    c->holding = false;
    return qErrIndexRange;
  }
  return qErrNone;
}

// Hands out up to n bytes of the frame in hand; releases it after its last byte.
size_t sTakeBytes(qClientStream* c, uint8_t* out, size_t n) {
  const size_t size = zmq_msg_size(&c->frame);
  // Example: a 10-byte frame with index 6 and n 8 gives k 4, moves index to 10 and releases the
  // frame.
  const size_t k = std::min(n, size - c->index);
  std::memcpy(out, static_cast<const uint8_t*>(zmq_msg_data(&c->frame)) + c->index, k);
  c->index += k;
  if (c->index >= size) {
    zmq_msg_close(&c->frame);
    c->holding = false;
  }
  return k;
}

qErr _sZeroMQStreamGet(uint8_t* out, void* ref) {
  auto* c = static_cast<qClientStream*>(ref);
  if (c == nullptr || out == nullptr) return qErrParam;
  qErr err = sHoldFrame(c);
  if (err == qErrNone) sTakeBytes(c, out, 1);
  return err;
}

qErr _sZeroMQStreamReadSome(uint8_t* out, size_t n, size_t* got, void* ref) {
  auto* c = static_cast<qClientStream*>(ref);
  if (c == nullptr || out == nullptr || got == nullptr || n == 0) return qErrParam;
  qErr err = sHoldFrame(c);
  if (err == qErrNone) *got = sTakeBytes(c, out, n);
  return err;
}

qErr _sZeroMQStreamPut(const uint8_t*, void*) { return qErrUnimplemented; }

qErr _sZeroMQStreamWrite(const uint8_t* data, size_t n, void* ref) {
  auto* c = static_cast<qClientStream*>(ref);
  // Writes always return qErrNone; a message that cannot be sent shows only in the trace.
  if (c == nullptr || data == nullptr) return qErrNone;
  bool sent = false;
  for (int i = 0; i < kSendTries && !sent; ++i) {
    if (i > 0) qTime_MSSleep(kSendPauseMs);
    std::lock_guard<std::mutex> guard(c->shared->lock());
    sent = zmq_send(c->shared->socket(), data, n, ZMQ_DONTWAIT) >= 0;
    // Only EAGAIN, a socket that would block, is tried again; any other error ends the loop at
    // once.
    bool retry = !sent && zmq_errno() == EAGAIN;
    c->shared->settle();
    if (!sent && !retry) break;
  }
  if (!sent) qTrace(kTraceClient, "client: write of %d bytes dropped\n", static_cast<int>(n));
  return qErrNone;
}

void _sZeroMQStreamInterrupt(void* ref) {
  auto* c = static_cast<qClientStream*>(ref);
  // The flag is set before the wake, so a reader woken in sHoldFrame finds it.
  c->interrupted = true;
  c->shared->wake();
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
  // The address becomes dotted text for the endpoint; one that cannot be converted fails before
  // any socket is made.
  if (qDiscovery_ConvertIPv4Interface(address, text, sizeof text) == 0) return qErrParam;
  *stream = qServerInproc_CreateClient(address, port, 0);
  // The TCP socket is made only when no in-process client is returned.
  if (*stream != nullptr) return qErrNone;
  auto* c = new (std::nothrow) qClientStream;
  if (c == nullptr) return qErrMemory;
  c->clientSocket = sNewSocket(ZMQ_DEALER);
  if (c->clientSocket == nullptr) {
    sDestroyClient(c);
    return qErrMemory;
  }
  // Set before connecting, so the limit holds from the first message.
  zsock_set_maxmsgsize(c->clientSocket, kClientMaxMessage);
  if (zsock_connect(c->clientSocket, "tcp://%s:%d", text, static_cast<int>(port)) != 0) {
    qTrace(kTraceClient, "client: cannot connect to tcp://%s:%d\n", text, static_cast<int>(port));
    sDestroyClient(c);
    return qErrConnection;
  }
  c->shared = new (std::nothrow) qSharedSocket(zsock_resolve(c->clientSocket));
  if (c->shared != nullptr && c->shared->ok())
    *stream = qStream_Create(_sZeroMQStreamGet, _sZeroMQStreamPut, _sZeroMQStreamWrite, _sZeroMQStreamDelete, c);
  if (*stream == nullptr) {
    sDestroyClient(c);
    return qErrResource;
  }
  // Both operations are set before the stream is handed out, as qStream requires.
  qStream_SetInterrupt(*stream, _sZeroMQStreamInterrupt);
  qStream_SetReadSome(*stream, _sZeroMQStreamReadSome);
  return qErrNone;
}
