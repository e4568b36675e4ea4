/*
 * Thin wrappers over getaddrinfo, setsockopt and getnameinfo that the multicast code uses to
 * resolve numeric IPv4 addresses, join a group, set per-socket options and print addresses to the
 * trace. The setsockopt wrappers return its result, 0 or -1, and those taking addresses return -1
 * for anything not IPv4.
 */
#include "qMulticastOptions.h"

#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "corvantis/qTrace.h"

namespace {

const in_addr* sIPv4(const sockaddr* address) {
  if (address == nullptr || address->sa_family != AF_INET) return nullptr;
  // Points into the caller's sockaddr, so the result lives only as long as address does.
  return &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
}

}  // namespace

int _resolveAddress(const char* host, const char* service, int family, int type, int protocol,
                    addrinfo** result) {
  if (result == nullptr) return -1;
  *result = nullptr;
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = family;
  hints.ai_socktype = type;
  hints.ai_protocol = protocol;
  // The numeric flags stop any DNS or service lookup; with a null host, AI_PASSIVE yields the
  // wildcard address for binding.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | (host == nullptr ? AI_PASSIVE : 0);
  return getaddrinfo(host, service, &hints, result);
}

int _joinMulticastGroup(int socket, const sockaddr* group, const sockaddr* interfaceAddress) {
  const in_addr* g = sIPv4(group);
  const in_addr* i = sIPv4(interfaceAddress);
  if (g == nullptr || i == nullptr) return -1;
  ip_mreq request;
  request.imr_multiaddr = *g;
  request.imr_interface = *i;
  return setsockopt(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
}

int _setSendInterface(int socket, const sockaddr* interfaceAddress) {
  const in_addr* i = sIPv4(interfaceAddress);
  if (i == nullptr) return -1;
  return setsockopt(socket, IPPROTO_IP, IP_MULTICAST_IF, i, sizeof *i);
}

int _setMulticastTtl(int socket, int ttl) {
  // The option takes one byte, so only the low byte of ttl is used.
  unsigned char value = static_cast<unsigned char>(ttl);
  return setsockopt(socket, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value);
}

int _setReceiveTimeout(int socket, int seconds) {
  timeval timeout;
  timeout.tv_sec = seconds;
  timeout.tv_usec = 0;
  return setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

int _setMulticastLoopBack(int socket, bool on) {
  unsigned char value = on ? 1 : 0;
  return setsockopt(socket, IPPROTO_IP, IP_MULTICAST_LOOP, &value, sizeof value);
}

int _setReuse(int socket, bool on) {
  int value = on ? 1 : 0;
  return setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value);
}

int _printAddress(const sockaddr* address, socklen_t length, char* text, size_t size) {
  if (text != nullptr && size > 0) text[0] = '\0';
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  int result = address == nullptr ? EAI_FAIL
                                  : getnameinfo(address, length, host, sizeof host, service,
                                                sizeof service, NI_NUMERICHOST | NI_NUMERICSERV);
  if (result != 0) return result;
  char line[NI_MAXHOST + NI_MAXSERV + 4];
  if (std::strcmp(service, "0") == 0)
    std::snprintf(line, sizeof line, "%s", host);
  else
    std::snprintf(line, sizeof line, "[%s]:%s", host, service);
  if (text != nullptr && size > 0) std::snprintf(text, size, "%s", line);
  // Traced even when text is given.
  qTrace(kTraceMulticast, "%s\n", line);
  return 0;
}
