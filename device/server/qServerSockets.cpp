// Socket helpers of the sharing server and its client stream.
#include <zmq.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qServerWorkers.h"
#include "qTime.h"

namespace {
constexpr int kSendTries = 100;
constexpr uint32_t kSendPauseMs = 1;
constexpr int kHandshakeMs = 2000;
constexpr const char* kHandshake = "hello";
}  // namespace

zsock_t* sNewSocket(int type) {
  zsock_t* s = zsock_new(type);
  if (s != nullptr) zsock_set_linger(s, 0);
  return s;
}

uint16_t _findPortAndBindSocket(zsock_t* socket, const char* endpoint) {
  if (socket == nullptr) return 0;
  int port = zsock_bind(socket, "%s", endpoint);
  return port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

bool sConnectPair(zsock_t* bound, zsock_t* connected, const char* name) {
  static std::atomic<uint32_t> sequence{0};
  char endpoint[96];
  std::snprintf(endpoint, sizeof endpoint, "inproc://corvantis-%s-%u", name, sequence.fetch_add(1));
  if (bound == nullptr || connected == nullptr || zsock_bind(bound, "%s", endpoint) != 0 ||
      zsock_connect(connected, "%s", endpoint) != 0)
    return false;
  zsock_set_sndtimeo(connected, kHandshakeMs);
  zsock_set_rcvtimeo(bound, kHandshakeMs);
  bool ok = zstr_send(connected, kHandshake) == 0;
  char* got = ok ? zstr_recv(bound) : nullptr;
  ok = got != nullptr && std::strcmp(got, kHandshake) == 0;
  zstr_free(&got);
  zsock_set_sndtimeo(connected, -1);
  zsock_set_rcvtimeo(bound, -1);
  return ok;
}

size_t sReceiveParts(zsock_t* socket, std::string* parts, size_t maxParts) {
  void* handle = zsock_resolve(socket);
  size_t count = 0;
  int more = 0;
  do {
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    if (zmq_msg_recv(&msg, handle, count == 0 ? ZMQ_DONTWAIT : 0) < 0) {
      zmq_msg_close(&msg);
      return count;  // nothing waiting (a message's later parts are always there)
    }
    if (count < maxParts) parts[count].assign(static_cast<const char*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
    more = zmq_msg_more(&msg);
    zmq_msg_close(&msg);
    ++count;
  } while (more != 0);
  return count;
}

bool sSendRetrying(zsock_t* socket, const void* bytes, size_t n) {
  void* handle = zsock_resolve(socket);
  for (int i = 0; i < kSendTries; ++i) {
    if (zmq_send(handle, bytes, n, ZMQ_DONTWAIT) >= 0) return true;
    if (zmq_errno() != EAGAIN) return false;
    qTime_MSSleep(kSendPauseMs);
  }
  return false;
}

void _signalWaitDestroyActor(zactor_t** actor) {
  if (actor == nullptr || *actor == nullptr) return;
  // The actor ends on any message from its pipe; destroying it waits for the thread's last
  // signal, so nothing of the server is used after this returns.
  zsock_set_sndtimeo(*actor, 250);
  zsock_signal(*actor, 0);
  zsock_set_sndtimeo(*actor, -1);
  zactor_destroy(actor);
}
