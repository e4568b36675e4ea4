// Socket option helpers for the multicast sockets of network discovery. Each returns the
// system call's result: 0 (or a non-negative value) on success, -1 on failure.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>

// Resolves host:service into *result (free it with freeaddrinfo). A null host resolves as the
// passive any-address. Returns getaddrinfo's result (0 on success), -1 for a null result pointer.
int _resolveAddress(const char* host, const char* service, int family, int type, int protocol,
                    addrinfo** result);
// Joins the IPv4 group on the interface with the given address.
int _joinMulticastGroup(int socket, const sockaddr* group, const sockaddr* interfaceAddress);
// Multicast datagrams leave through the interface with the given IPv4 address.
int _setSendInterface(int socket, const sockaddr* interfaceAddress);
int _setMulticastTtl(int socket, int ttl);
int _setReceiveTimeout(int socket, int seconds);
int _setMulticastLoopBack(int socket, bool on);
int _setReuse(int socket, bool on);
// Writes the address as "[host]:service", or the host alone when the service is "0", into
// text (cut to size, always terminated when size > 0) and to the multicast trace.
// Returns getnameinfo's result (0 on success).
int _printAddress(const sockaddr* address, socklen_t length, char* text, size_t size);
