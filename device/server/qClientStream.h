// Client stream: a byte stream to a sharing server's frontend, for the client links. Every
// write goes to the server as one frame; frames from the server are handed out byte by byte.
// A relay thread owns the socket to the server; the link's out-pipe reaches it through an
// internal socket pair, and the relay hands frames to the link's in-pipe through a queue.
#pragma once

#include <czmq.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "qErr.h"
#include "qStream.h"

struct qClientStream {
  zsock_t* clientSocket = nullptr;    // DEALER connected to the server's frontend
  zsock_t* outgoingBound = nullptr;   // writes go in here ...
  zsock_t* outgoingConnected = nullptr;  // ... and the relay takes them out here (in-process)
  std::mutex incomingMutex;           // frames from the server, oldest first
  std::condition_variable incomingChanged;
  std::deque<std::string> incoming;
  zactor_t* relayActor = nullptr;
  std::string frame;                  // the frame being handed out (in-pipe thread only)
  size_t index = 0;
  std::atomic<int> relayEnded{0};
};

// Stream to the server at address (IPv4, network byte order) and port. qErrParam without an
// output pointer, qErrMemory when a socket cannot be made, qErrConnection when an internal
// pair does not connect or the server's address cannot be connected to, qErrResource when the
// stream cannot be made. On failure everything made is taken down again.
qErr qStream_CreateClient(uint32_t address, uint16_t port, qStream** stream);
