// The sharing server's threads and the helpers they share (internal to the server).
#pragma once

#include <czmq.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "corvantis/qPacket.h"
#include "qServerRecord.h"

// Actor bodies; args is the qServer.
void _serverWorker_broker(zsock_t* pipe, void* args);
void _serverWorker_multicastDiscovery(zsock_t* pipe, void* args);

// User packet filter of the device link (its in-pipe thread): batches streamed packets for the
// streaming clients and hands the module's answers on.
uint8_t _streamingPacketFilter(const qPacket* packet, void* ref);
// Its flush, after each block of received bytes: hands the block's packets to the clients in
// this process.
void _streamingPacketFlush(void* ref);

// Stops an actor and waits for its thread to finish, then destroys it.
void _signalWaitDestroyActor(zactor_t** actor);

// Receives the parts of one message without waiting: the first maxParts are kept. The number
// of parts, 0 when none was waiting.
size_t sReceiveParts(zsock_t* socket, std::string* parts, size_t maxParts);
// A socket of the type with linger 0, or null.
zsock_t* sNewSocket(int type);
// Binds to endpoint (a "*" port); the port the system chose, 0 on failure.
uint16_t _findPortAndBindSocket(zsock_t* socket, const char* endpoint);
