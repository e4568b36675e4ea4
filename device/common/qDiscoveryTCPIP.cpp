/*
 * Finds modules that answer a UDP multicast request directly. The listener is bound before any
 * request goes out, so an early answer is not missed. One request is then sent per chosen
 * interface, and answers are read until none arrives for kModuleListenMs or kMaxSearchMs has
 * passed. Each answer of exactly kModuleAnswerSize bytes becomes a TCPIP specifier and goes to the
 * callback, which can stop the search.
 */
#include "qDiscoveryTCPIP.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qDiscoveryInterfaces.h"
#include "qMulticastOptions.h"
#include "qTime.h"
#include "corvantis/qTrace.h"

namespace {

// Datagrams read in one search, and the longest a search may take however the answers come,
// so that a peer that keeps answering cannot hold discovery.
constexpr unsigned kMaxDatagrams = 1024;
constexpr uint64_t kMaxSearchMs = 10000;

uint32_t SockAddrToUint32(const sockaddr_in& address) { return address.sin_addr.s_addr; }

// UDP socket with address reuse on, bound to the interface (or any address) on port 9889.
int sTCPIPSetupListener(uint32_t networkInterface) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (s < 0) return -1;
  sockaddr_in local;
  std::memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_port = htons(kModuleAnswerPort);
  // networkInterface is already in network byte order, so it goes in unchanged; 0 binds to any
  // address.
  local.sin_addr.s_addr = networkInterface;
  // The time-out is given in whole seconds, so the division drops any remainder: 1500 ms would
  // become 1 s.
  if (_setReuse(s, true) != 0 || _setReceiveTimeout(s, kModuleListenMs / 1000) != 0 ||
      bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    qTrace(kTraceDiscovery, "TCPIP discovery: no listener on port %u\n", kModuleAnswerPort);
    close(s);
    return -1;
  }
  return s;
}

// One request to 232.2.2.2:9888 through the interface (0: the system's default).
bool sTCPIPMultiCast(uint32_t interfaceAddress) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (s < 0) return false;
  sockaddr_in iface;
  std::memset(&iface, 0, sizeof iface);
  iface.sin_family = AF_INET;
  iface.sin_addr.s_addr = interfaceAddress;
  sockaddr_in group;
  std::memset(&group, 0, sizeof group);
  group.sin_family = AF_INET;
  group.sin_port = htons(kModuleRequestPort);
  group.sin_addr.s_addr = kModuleGroup;
  // The request is kModuleAnswerSize bytes long, with a first byte of 1 and the rest zero.
  uint8_t request[kModuleAnswerSize] = {0x01};
  // The send interface is set only for a named interface; with 0 the system routes the datagram.
  bool ok = _setReuse(s, true) == 0 &&
            (interfaceAddress == 0 || _setSendInterface(s, reinterpret_cast<const sockaddr*>(&iface)) == 0) &&
            sendto(s, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&group), sizeof group) ==
                static_cast<ssize_t>(sizeof request);
  // The socket is closed right after its one send, because answers come to the separate listener.
  close(s);
  if (!ok) qTrace(kTraceDiscovery, "TCPIP discovery: request on %08X failed\n", interfaceAddress);
  return ok;
}

// Setting -1 makes a second call close nothing.
void sTCPIPCleanup(int* listener) {
  if (*listener >= 0) close(*listener);
  *listener = -1;
}

void sCopyToTCPIPLinkspec(const uint8_t* answer, uint32_t sourceAddress, linkSpec* spec) {
  // The serial number is little-endian in bytes 4 to 7: bytes 78 56 34 12 (hex) give 0x12345678.
  const uint32_t serialNumber = static_cast<uint32_t>(answer[4]) | static_cast<uint32_t>(answer[5]) << 8 |
                                static_cast<uint32_t>(answer[6]) << 16 | static_cast<uint32_t>(answer[7]) << 24;
  std::memset(spec, 0, sizeof *spec);
  spec->type = TCPIP;
  spec->serialNumber = serialNumber;
  spec->routerSerialNumber = serialNumber;
  // The module fills both module and router with byte 1, and both serial fields with its own
  // serial number.
  spec->module = answer[1];
  spec->router = answer[1];
  spec->model = answer[12];
  spec->ipAddress = sourceAddress;
  // The port is little-endian in bytes 2 and 3: 0x90 then 0x1F give 0x1F90, that is 8080.
  spec->ipPort = static_cast<uint32_t>(answer[2]) | static_cast<uint32_t>(answer[3]) << 8;
}

}  // namespace

bool qDiscovery_ModuleAnswerToSpec(const uint8_t* answer, size_t size, uint32_t sourceAddress,
                                   linkSpec* spec) {
  // Only the exact answer size is accepted; both a shorter and a longer datagram are refused.
  if (answer == nullptr || spec == nullptr || size != kModuleAnswerSize) return false;
  sCopyToTCPIPLinkspec(answer, sourceAddress, spec);
  return true;
}

uint8_t qDiscovery_EnumerateTCPIPModules(qDiscoveryCallback callback, void* ref,
                                         uint32_t networkInterface) {
  if (callback == nullptr) return 0;
  // Loopback is treated as "any interface": the listener binds to all addresses and requests go
  // out on every listed interface.
  if (networkInterface == kLoopbackInterface) networkInterface = 0;
  int listener = sTCPIPSetupListener(networkInterface);
  if (listener < 0) return 0;

  unsigned requests = 0;
  // A named interface gets one request. Otherwise every listed interface other than 0 and loopback
  // gets one, and with none listed a single request goes through the default route.
  if (networkInterface != 0) {
    requests += sTCPIPMultiCast(networkInterface) ? 1 : 0;
  } else {
    uint32_t interfaces[kMaxDiscoveryInterfaces];
    size_t count = qDiscovery_GetIPv4Interfaces(interfaces, kMaxDiscoveryInterfaces);
    if (count == 0) {
      requests += sTCPIPMultiCast(0) ? 1 : 0;
    } else {
      for (size_t i = 0; i < count; ++i)
        if (interfaces[i] != 0 && interfaces[i] != kLoopbackInterface) requests += sTCPIPMultiCast(interfaces[i]) ? 1 : 0;
    }
  }
  // With no request sent there is nothing to wait for, so the listener is closed at once.
  if (requests == 0) {
    sTCPIPCleanup(&listener);
    return 0;
  }

  // Answers until none came for kModuleListenMs. Malformed datagrams do not extend the wait.
  uint8_t accepted = 0;
  const uint64_t start = qTime_GetMonotonicMS();
  uint64_t quietUntil = start + kModuleListenMs;
  const uint64_t hardEnd = start + kMaxSearchMs;
  bool goOn = true;
  for (unsigned datagrams = 0; goOn && datagrams < kMaxDatagrams; ++datagrams) {
    const uint64_t now = qTime_GetMonotonicMS();
    // The wait ends at the earlier of the two deadlines: an answer at 9500 ms moves quietUntil
    // past 10000 ms, but end stays at kMaxSearchMs.
    const uint64_t end = quietUntil < hardEnd ? quietUntil : hardEnd;
    if (now >= end) break;
    pollfd p = {listener, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(end - now));
    // An interrupted poll is retried, but it still counts toward kMaxDatagrams.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    // One spare byte makes an oversized datagram read as longer than kModuleAnswerSize, so it is
    // refused instead of being cut to a valid size.
    uint8_t answer[kModuleAnswerSize + 1];
    sockaddr_in from;
    socklen_t fromLength = sizeof from;
    // MSG_DONTWAIT keeps the read from blocking if the datagram poll reported is no longer there.
    ssize_t n = recvfrom(listener, answer, sizeof answer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                         &fromLength);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      break;
    }
    linkSpec spec;
    // A sender address of another size or family is refused, as is an answer of the wrong size.
    if (fromLength != sizeof from || from.sin_family != AF_INET ||
        !qDiscovery_ModuleAnswerToSpec(answer, static_cast<size_t>(n), SockAddrToUint32(from), &spec)) {
      qTrace(kTraceDiscovery, "TCPIP discovery: ignored a datagram of %zd bytes\n", n);
      continue;
    }
    // Only a valid answer extends the quiet window; malformed datagrams do not.
    quietUntil = qTime_GetMonotonicMS() + kModuleListenMs;
    bool found = false;
    // A false return from the callback ends the loop; found alone decides the count.
    goOn = callback(&spec, &found, ref);
    if (found) ++accepted;
  }
  sTCPIPCleanup(&listener);
  return accepted;
}
