// Client stream: a byte stream to a sharing server's frontend, for the client links. Every
// write goes to the server as one frame; frames from the server are handed out byte by byte.
// A relay thread owns the socket to the server; the link's two threads reach it through two
// internal socket pairs.
#pragma once

#include <czmq.h>

#include <atomic>
#include <cstdint>

#include "qErr.h"
#include "qStream.h"

struct qClientStream {
  zsock_t* clientSocket = nullptr;    // DEALER connected to the server's frontend
  zsock_t* outgoingBound = nullptr;   // writes go in here ...
  zsock_t* outgoingConnected = nullptr;  // ... and the relay takes them out here (in-process)
  zsock_t* incomingBound = nullptr;   // reads come out here ...
  zsock_t* incomingConnected = nullptr;  // ... after the relay put them in here (in-process)
  zactor_t* relayActor = nullptr;
  zpoller_t* poller = nullptr;        // on incomingBound
  zframe_t* frame = nullptr;          // the frame being handed out
  size_t index = 0;
  size_t size = 0;
  std::atomic<int> relayEnded{0};
};

// Stream to the server at address (IPv4, network byte order) and port. qErrParam without an
// output pointer, qErrMemory when a socket cannot be made, qErrConnection when an internal
// pair does not connect or the server's address cannot be connected to, qErrResource when the
// stream cannot be made. On failure everything made is taken down again.
qErr qStream_CreateClient(uint32_t address, uint16_t port, qStream** stream);
