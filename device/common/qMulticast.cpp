/*
 * Builds a UDP multicast socket for one IPv4 group, port and interface, and sends or receives
 * single datagrams on it. Create turns the numeric addresses into text, resolves them into the
 * struct's three sockaddr_in fields, then opens and configures the socket. Send and Receive use
 * only the socket and the group address, and each refuses the other mode. Any failure inside
 * Create goes through Destroy, so a half-built object is never returned.
 */
#include "qMulticast.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qDiscoveryInterfaces.h"
#include "qMulticastOptions.h"
#include "corvantis/qTrace.h"

namespace {

// Resolves a numeric IPv4 host (null: any-address) and port into out.
bool sResolve(const char* host, const char* service, sockaddr_in* out) {
  addrinfo* result = nullptr;
  // Only an IPv4 result of exactly sockaddr_in size is copied; out stays untouched otherwise.
  if (_resolveAddress(host, service, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &result) != 0) return false;
  bool ok = result != nullptr && result->ai_family == AF_INET &&
            result->ai_addrlen == sizeof(sockaddr_in);
  if (ok) std::memcpy(out, result->ai_addr, sizeof *out);
  if (result != nullptr) freeaddrinfo(result);
  return ok;
}

}  // namespace

qMulticast* qMulticast_Create(uint32_t interfaceAddress, uint32_t group, uint16_t port, uint8_t mode) {
  if (mode != kMulticastReceiver && mode != kMulticastSender) return nullptr;
  if (interfaceAddress == 0) interfaceAddress = kLoopbackInterface;
  char groupText[INET_ADDRSTRLEN];
  char interfaceText[INET_ADDRSTRLEN];
  // Fits the largest port, 65535, plus the terminator.
  char portText[8];
  in_addr a;
  a.s_addr = group;
  // The resolver takes numeric text only, so the stored addresses are printed first.
  if (inet_ntop(AF_INET, &a, groupText, sizeof groupText) == nullptr) return nullptr;
  a.s_addr = interfaceAddress;
  if (inet_ntop(AF_INET, &a, interfaceText, sizeof interfaceText) == nullptr) return nullptr;
  std::snprintf(portText, sizeof portText, "%u", static_cast<unsigned>(port));

  auto* m = static_cast<qMulticast*>(std::calloc(1, sizeof(qMulticast)));
  if (m == nullptr) return nullptr;
  // Marks that there is no descriptor yet, so Destroy after an early failure closes nothing.
  m->socket = -1;
  m->mode = mode;
  // Short-circuits: the first failed resolve leaves ok false and the later fields zeroed from
  // calloc.
  bool ok = sResolve(groupText, portText, &m->group) &&
            (mode == kMulticastReceiver ? sResolve(nullptr, portText, &m->bindAddress)
                                        : sResolve(interfaceText, "0", &m->bindAddress)) &&
            sResolve(interfaceText, "0", &m->interfaceAddress);
  if (ok) {
    m->socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    ok = m->socket >= 0;
  }
  const sockaddr* iface = reinterpret_cast<const sockaddr*>(&m->interfaceAddress);
  // Each step below runs only while ok holds, so the first failing setsockopt stops the rest.
  ok = ok && _setReuse(m->socket, false) == 0;
  if (ok && mode == kMulticastReceiver) {
    ok = bind(m->socket, reinterpret_cast<const sockaddr*>(&m->bindAddress), sizeof m->bindAddress) == 0;
    if (!ok) qTrace(kTraceMulticast, "qMulticast: port %u is taken\n", static_cast<unsigned>(port));
  }
  ok = ok && _joinMulticastGroup(m->socket, reinterpret_cast<const sockaddr*>(&m->group), iface) == 0 &&
       _setSendInterface(m->socket, iface) == 0 && _setMulticastTtl(m->socket, 1) == 0 &&
       _setReceiveTimeout(m->socket, 1) == 0 && _setMulticastLoopBack(m->socket, true) == 0;
  if (!ok) {
    qMulticast_Destroy(&m);
    return nullptr;
  }
  // Traces the group and bound addresses only when multicast tracing is on, skipping the
  // formatting otherwise.
  if (qTrace_On(kTraceMulticast)) {
    _printAddress(reinterpret_cast<const sockaddr*>(&m->group), sizeof m->group, nullptr, 0);
    _printAddress(reinterpret_cast<const sockaddr*>(&m->bindAddress), sizeof m->bindAddress, nullptr, 0);
  }
  return m;
}

int qMulticast_Send(qMulticast* socket, const void* data, size_t n) {
  if (socket == nullptr) return -2;
  if (socket->mode != kMulticastSender) return -3;
  // A null data pointer is allowed only for an empty datagram.
  if (data == nullptr && n > 0) return -1;
  ssize_t sent = sendto(socket->socket, data, n, 0, reinterpret_cast<const sockaddr*>(&socket->group),
                        sizeof socket->group);
  return sent < 0 ? -1 : static_cast<int>(sent);
}

int qMulticast_Receive(qMulticast* socket, void* buffer, size_t n) {
  if (socket == nullptr) return -2;
  if (socket->mode != kMulticastReceiver) return -3;
  if (buffer == nullptr && n > 0) return -1;
  // MSG_TRUNC: the datagram's real size, so an oversized one is not taken for a fitting one.
  ssize_t got = recv(socket->socket, buffer, n, MSG_WAITALL | MSG_TRUNC);
  return got < 0 ? -1 : static_cast<int>(got);
}

int qMulticast_Destroy(qMulticast** socket) {
  if (socket == nullptr || *socket == nullptr) return -2;
  // Negative means Create failed before or at socket().
  if ((*socket)->socket >= 0) close((*socket)->socket);
  std::free(*socket);
  *socket = nullptr;
  return 0;
}
