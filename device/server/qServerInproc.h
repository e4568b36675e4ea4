// In-process clients of a sharing server. A client link made in the process that runs the
// server reaches it without the network: its writes go to the server's broker from the
// writer's thread, and the server puts its frames for that client straight into the client's
// queue, where the link's reader takes them. Clients in other processes use the frontend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "corvantis/qErr.h"
#include "corvantis/qPacket.h"
#include "corvantis/qStream.h"

struct qServer;
struct qInprocClient;
struct qInprocPort;

constexpr size_t kInprocMaxFrames = 1000;  // frames waiting for an in-process client's reader
constexpr size_t kInprocMaxBytes = 1000 * kPacketMaxWire;  // bytes waiting for a client link

// Makes the server reachable in-process at the address (IPv4 as stored) and its frontend port.
void qServerInproc_Register(qServer* server, uint32_t address);
// Takes the server out of reach; once this returns no in-process write reaches it.
void qServerInproc_Unregister(qServer* server);
// A stream to the server at (address, port) when that server runs in this process; null
// otherwise. With a link id, the server hands that link its packets itself (the stream then
// delivers nothing); without, frames come out of the stream.
qStream* qServerInproc_CreateClient(uint32_t address, uint16_t port, uint32_t linkId);
// Identities of in-process clients (a leading zero byte, which network peers cannot choose,
// and a length the messaging library never gives).
bool qServerInproc_IsClient(const std::string& identity);
// Under the server's lock: hands a frame (whole packets) to the in-process client, or, for a
// client with a link id, adds its bytes to those kept for qServerInproc_Flush. 0 sent,
// 1 dropped (its queue is full), 2 gone.
int qServerInproc_Deliver(qServer* server, const std::string& identity, const uint8_t* bytes, size_t n);
// Without the server's lock: hands the bytes kept for client links to them, in order, each
// link's in one batch, one thread at a time (a call while another thread hands them on leaves
// them to that thread). The links' filters run here.
void qServerInproc_Flush(qServer* server);
