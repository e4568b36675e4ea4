// Client stream: a byte stream to a sharing server's frontend, for the client links. Every
// write goes to the server as one frame; frames from the server are handed out byte by byte.
// One DEALER socket, shared under its lock: writes send from the writer's thread, and the
// reader (the link's in-pipe thread) waits for input on the socket's descriptor.
#pragma once

#include <czmq.h>

#include <atomic>
#include <cstdint>

#include "corvantis/qErr.h"
#include "qSharedSocket.h"
#include "corvantis/qStream.h"

struct qClientStream {
  zsock_t* clientSocket = nullptr;   // DEALER connected to the server's frontend
  qSharedSocket* shared = nullptr;   // clientSocket between reader and writers
  std::atomic<bool> interrupted{false};
  zmq_msg_t frame;                   // the frame being handed out (reader only)
  bool holding = false;
  size_t index = 0;
};

// Stream to the server at address (IPv4, network byte order) and port. qErrParam without an
// output pointer, qErrMemory when the socket cannot be made, qErrConnection when the server's
// address cannot be connected to, qErrResource when the stream cannot be made. On failure
// everything made is taken down again.
qErr qStream_CreateClient(uint32_t address, uint16_t port, qStream** stream);
