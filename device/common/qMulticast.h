// UDP multicast socket for discovery: a receiver bound to a group's port, or a sender to it.
// Both join the group on one interface, send through it with TTL 1 and loopback on, and wait
// at most 1 s for a datagram.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

enum : uint8_t { kMulticastReceiver = 0, kMulticastSender = 1 };

struct qMulticast {
  int socket;
  sockaddr_in group;             // group and port: where a sender sends
  sockaddr_in bindAddress;       // receiver: any-address with the port; sender: the interface, port 0
  sockaddr_in interfaceAddress;  // the interface the group is joined on
  uint8_t mode;
};

// interfaceAddress and group are IPv4 addresses as stored (network byte order); an interface of
// 0 or 127.0.0.1 means 127.0.0.1. Address reuse is off, so making a receiver fails (null) while
// another socket holds the port. The caller owns the result and frees it with qMulticast_Destroy.
qMulticast* qMulticast_Create(uint32_t interfaceAddress, uint32_t group, uint16_t port, uint8_t mode);
// Bytes sent; -1 on failure, -2 for a null socket, -3 for a receiver.
int qMulticast_Send(qMulticast* socket, const void* data, size_t n);
// Receives one datagram into buffer (at most n bytes). Returns the datagram's full size, which
// is above n when it did not fit; -1 on timeout or failure, -2 for null, -3 for a sender.
int qMulticast_Receive(qMulticast* socket, void* buffer, size_t n);
// 0, or -2 for null.
int qMulticast_Destroy(qMulticast** socket);
