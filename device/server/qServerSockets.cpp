// Socket helpers of the sharing server and its client stream.
#include <zmq.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qServerWorkers.h"
#include "device/common/qTime.h"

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

void _signalWaitDestroyActor(zactor_t** actor) {
  if (actor == nullptr || *actor == nullptr) return;
  // The actor ends on any message from its pipe; destroying it waits for the thread's last
  // signal, so nothing of the server is used after this returns.
  zsock_set_sndtimeo(*actor, 250);
  zsock_signal(*actor, 0);
  zsock_set_sndtimeo(*actor, -1);
  zactor_destroy(actor);
}
