// Device sharing server: serves the module behind one device link to several clients over
// ZeroMQ. Clients (in this process or others) connect a DEALER to the frontend ROUTER and send
// one packet's wire bytes per frame; answers go back to the client that asked, streamed samples
// to every client that enabled streaming. Discovery probes (loopback multicast, or beacons on
// one interface) are answered with a link specifier describing the server.
//
// Threads: the server thread owns the frontend and sends the clients' requests to the module,
// one at a time, writing from its own thread; the device link's in-pipe thread hands the
// module's answers and streamed batches straight to the clients through the same frontend. The
// two share the frontend under its lock, which also guards the broker, the requests on their
// way to the module and the stream buffers. Clients in this process get what the in-pipe thread
// received in one block of bytes together, once the block is through. A discovery thread
// answers loopback probes.
#pragma once

#include <cstdint>

#include "corvantis/qErr.h"
#include "corvantis/qLinkSpec.h"

struct qServer;  // opaque: its record is the server's own (qServerRecord.h)

// Server for the device link (not started). Null when the link does not exist or its type
// cannot be served (USB, TCPIP and SERIAL can). An interfaceAddress of 0 means 127.0.0.1.
qServer* qServer_Create(uint32_t deviceLinkId, uint32_t interfaceAddress, uint8_t localOnly);
// Starts the sockets and threads and installs the streaming filter on the device link.
// qErrResource when setting up failed (everything made is taken down again), qErrParam for null.
qErr qServer_Start(qServer* server);
// Stops everything, frees the server and clears the pointer; qErrParam for null.
qErr qServer_Destroy(qServer** server);
qErr qServer_GetPort(qServer* server, uint16_t* port);
qErr qServer_GetInterface(qServer* server, uint32_t* address);
qErr qServer_SetModuleAddress(qServer* server, uint8_t address);
qErr qServer_SetModel(qServer* server, uint8_t model);
// Forgets every client waiting for an answer.
qErr qServer_FlushFIFO(qServer* server);

// The server's discovery answer.
linkSpec _createNetworkSpec(const qServer* server);
