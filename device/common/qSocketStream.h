// Byte stream over a TCP connection to a module, reconnecting by itself when the connection drops.
#pragma once

#include <cstdint>

#include "corvantis/qStream.h"

constexpr uint16_t kSocketStreamCheck = 0xDEAD;
constexpr uint64_t kSocketConnectTimeoutMs = 5000;  // longest wait for a connection
constexpr int kSocketWritePauseMs = 60;             // longest wait for room in the socket buffer per attempt
constexpr int kSocketWriteAttempts = 10;            // a write gives up after this many attempts without progress

// Connects to address (IPv4, network byte order) and port (host order), waiting at most 5 s.
// *stream is cleared first and is the caller's on success; qErrParam without an output pointer,
// qErrResource for any failure to connect or to make the stream.
qErr qStream_CreateSocket(uint32_t address, uint16_t port, qStream** stream);
