/*
 * Finds modules shared by servers in one of two ways: a loopback multicast probe of every possible
 * server port pair, or a czmq beacon on one interface that publishes a discovery text and listens
 * for specifier answers. Both paths check answers with sReceivedSpec and pass them through a
 * per-run Run record. Run drops repeats and counts the specifiers the callback accepts.
 * qDiscovery_Enumerate_qEtherModules picks the path from its interface argument.
 */
#include "qDiscoveryQEther.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <poll.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "qDiscoveryInterfaces.h"
#include "qMulticast.h"
#include "qTime.h"
#include "corvantis/qTrace.h"
#include "zBeaconInterface.h"
#include "zSysInterrupt.h"

namespace {

// Caps the datagrams read while waiting for one server's answer, so wrong-sized datagrams cannot
// keep that wait going for more than eight reads.
constexpr unsigned kProbeMaxDatagrams = 8;
constexpr int kBeaconIntervalMs = 100;
constexpr uint64_t kBeaconListenMs = 2200;     // 22 waits of 100 ms
// Caps the beacon messages read in one listen, alongside the time limit.
constexpr unsigned kBeaconMaxMessages = 1000;

using SeenList = std::vector<linkSpec>;

// Two specifiers count as the same server when serial number, IP address, port and type all match;
// the check is a linear scan of the run's list.
bool _isNewSpec(const SeenList& seen, const linkSpec& spec) {
  for (const linkSpec& s : seen)
    if (s.serialNumber == spec.serialNumber && s.ipAddress == spec.ipAddress && s.ipPort == spec.ipPort &&
        s.type == spec.type)
      return false;
  return true;
}

// A 128-byte answer from the network as a specifier: only the shared types, and nothing kept
// past ipPort (a serial port name from a peer is never taken).
bool sReceivedSpec(const uint8_t* bytes, size_t size, linkSpec* spec) {
  if (size != sizeof(linkSpec)) return false;
  std::memcpy(spec, bytes, sizeof *spec);
  // Types outside QETHER to QETHER_SERIAL are refused and traced, before any other field is used.
  if (spec->type < QETHER || spec->type > QETHER_SERIAL) {
    qTrace(kTraceDiscovery, "discovery: ignored a specifier of type %u\n", spec->type);
    return false;
  }
  // tail is the offset just past ipPort; every byte from there to the end of the struct is zeroed.
  const size_t tail = offsetof(linkSpec, ipPort) + sizeof spec->ipPort;
  std::memset(reinterpret_cast<uint8_t*>(spec) + tail, 0, sizeof *spec - tail);
  return true;
}

// Per-run state shared by both search paths: seen holds every specifier already offered, and
// accepted counts those the callback marked found.
struct Run {
  qDiscoveryCallback callback;
  void* ref;
  SeenList seen;
  uint8_t accepted = 0;

  // Reports spec when new in this run; false when the callback asked to stop.
  bool offer(const linkSpec& spec) {
    // A repeat returns true, so the search goes on without calling the callback a second time.
    if (!_isNewSpec(seen, spec)) return true;
    seen.push_back(spec);
    bool found = false;
    bool goOn = callback(&spec, &found, ref);
    if (found) ++accepted;
    return goOn;
  }
};

// The first datagram of exactly 128 bytes within kProbeAnswerMs.
bool sReceiveAnswer(qMulticast* receiver, linkSpec* spec) {
  // The deadline is fixed once and each poll waits only the time left, so all eight reads together
  // still end by kProbeAnswerMs.
  const uint64_t end = qTime_GetMonotonicMS() + kProbeAnswerMs;
  for (unsigned i = 0; i < kProbeMaxDatagrams; ++i) {
    const uint64_t now = qTime_GetMonotonicMS();
    if (now >= end) return false;
    pollfd p = {receiver->socket, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(end - now));
    // An interrupted poll still uses up one of the eight attempts.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    uint8_t bytes[sizeof(linkSpec)];
    int n = qMulticast_Receive(receiver, bytes, sizeof bytes);
    // A failed receive ends the wait for this server; the next port pair is still tried.
    if (n < 0) return false;
    if (sReceivedSpec(bytes, static_cast<size_t>(n), spec)) return true;
    qTrace(kTraceDiscovery, "discovery: ignored a probe answer of %d bytes\n", n);
  }
  return false;
}

// For each k, a receiver that can be bound on the probe port means no server holds it, so that
// pair is skipped. Otherwise the probe is sent and the first valid answer on the answer port is
// offered. For example, k = 3 probes port 9853 and listens on 9953.
uint8_t _findLinkSpecs_multicast(bool localOnly, qDiscoveryCallback callback, void* ref) {
  Run run{callback, ref, {}};
  bool goOn = true;
  for (unsigned k = 0; k < kServerPorts && goOn; ++k) {
    const uint16_t probePort = static_cast<uint16_t>(kServerProbePort + k);
    qMulticast* free = qMulticast_Create(kLoopbackInterface, kServerGroup, probePort, kMulticastReceiver);
    if (free != nullptr) {  // nobody holds the port: no server here
      qMulticast_Destroy(&free);
      continue;
    }
    const uint16_t answerPort = static_cast<uint16_t>(kServerAnswerPort + k);
    qMulticast* receiver = qMulticast_Create(kLoopbackInterface, kServerGroup, answerPort, kMulticastReceiver);
    qMulticast* sender = qMulticast_Create(kLoopbackInterface, kServerGroup, probePort, kMulticastSender);
    const uint32_t probe = kServerProbe;
    linkSpec spec;
    if (receiver != nullptr && sender != nullptr &&
        qMulticast_Send(sender, &probe, sizeof probe) == static_cast<int>(sizeof probe) &&
        sReceiveAnswer(receiver, &spec)) {
      // Only servers reporting the loopback address pass in local mode, and both calls here pass
      // localOnly as true.
      if (!localOnly || spec.ipAddress == kLoopbackInterface)
        goOn = run.offer(spec);
      else
        qTrace(kTraceDiscovery, "discovery: ignored a server at %08X in local mode\n", spec.ipAddress);
    }
    // Both sockets are destroyed for every pair, whatever happened, before the next pair is tried.
    if (receiver != nullptr) qMulticast_Destroy(&receiver);
    if (sender != nullptr) qMulticast_Destroy(&sender);
  }
  return run.accepted;
}

// Configures a czmq beacon on kBeaconPort, whose reply is the host address it will use. A missing
// or unparsable reply means there is no usable interface, and the result is 0 servers.
uint8_t _findLinkSpecs_beacon(bool localOnly, qDiscoveryCallback callback, void* ref) {
  zSysInterrupt_keepSystemHandling();
  zactor_t* beacon = zactor_new(zbeacon, nullptr);
  if (beacon == nullptr) return 0;
  // A one-second receive time-out bounds the wait for the reply to CONFIGURE.
  zsock_set_rcvtimeo(beacon, 1000);
  zsock_send(beacon, "si", "CONFIGURE", static_cast<int>(kBeaconPort));
  char* hostText = zstr_recv(beacon);
  in_addr host;
  host.s_addr = 0;
  if (hostText == nullptr || inet_pton(AF_INET, hostText, &host) != 1) {
    qTrace(kTraceDiscovery, "discovery: no beacon on interface \"%s\"\n", zsys_interface());
    zstr_free(&hostText);
    zactor_destroy(&beacon);
    return 0;
  }
  zstr_free(&hostText);

  // Publishes the discovery text every kBeaconIntervalMs, and subscribes with an empty filter so
  // every beacon heard is received.
  zsock_send(beacon, "sbi", "PUBLISH", kBeaconDiscoveryText, std::strlen(kBeaconDiscoveryText),
             kBeaconIntervalMs);
  zsock_send(beacon, "sb", "SUBSCRIBE", "", static_cast<size_t>(0));
  // From here each receive waits at most one beacon interval, so the deadline and the interrupt
  // flag are checked about every 100 ms even when nothing arrives.
  zsock_set_rcvtimeo(beacon, kBeaconIntervalMs);

  Run run{callback, ref, {}};
  const uint64_t end = qTime_GetMonotonicMS() + kBeaconListenMs;
  bool goOn = true;
  for (unsigned i = 0; i < kBeaconMaxMessages && goOn && !zsys_interrupted; ++i) {
    if (qTime_GetMonotonicMS() >= end) break;
    zmsg_t* message = zmsg_recv(beacon);
    if (message == nullptr) continue;  // a 100 ms wait without beacons
    // A beacon message carries the sender's address text and then the content frame; only the
    // content is used.
    char* senderText = zmsg_popstr(message);
    zframe_t* content = zmsg_pop(message);
    linkSpec spec;
    if (content != nullptr && sReceivedSpec(zframe_data(content), zframe_size(content), &spec)) {
      // Local mode would also accept the beacon's own host address, but the only call passes
      // localOnly as false.
      if (!localOnly || spec.ipAddress == kLoopbackInterface || spec.ipAddress == host.s_addr)
        goOn = run.offer(spec);
    }
    zframe_destroy(&content);
    zstr_free(&senderText);
    zmsg_destroy(&message);
  }
  // The beacon is silenced and unsubscribed before the actor is destroyed.
  zstr_sendx(beacon, "SILENCE", nullptr);
  zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
  zactor_destroy(&beacon);
  return run.accepted;
}

// Nothing is searched when the interface setting reports that it is not held.
uint8_t _findLinkSpecs_beaconHelper(const char* interfaceText, bool localOnly, qDiscoveryCallback callback,
                                    void* ref) {
  zBeaconInterfaceScope setting(interfaceText);
  if (!setting.held()) return 0;
  return _findLinkSpecs_beacon(localOnly, callback, ref);
}

}  // namespace

uint8_t qDiscovery_Enumerate_qEtherModules(qDiscoveryCallback callback, void* ref,
                                           uint32_t networkInterface) {
  if (callback == nullptr) return 0;
  // Local mode, or a host without interfaces for beacons: probe the servers on this host.
  if (networkInterface == 0 || networkInterface == kLoopbackInterface)
    return _findLinkSpecs_multicast(true, callback, ref);
  uint32_t interfaces[kMaxDiscoveryInterfaces];
  // With no listed interfaces a beacon has nowhere to go, so the loopback probe is used even
  // though an interface was named.
  if (qDiscovery_GetIPv4Interfaces(interfaces, kMaxDiscoveryInterfaces) == 0)
    return _findLinkSpecs_multicast(true, callback, ref);
  char text[INET_ADDRSTRLEN];
  // An address that inet_ntop cannot render gives 0 servers.
  if (qDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof text) == 0) return 0;
  return _findLinkSpecs_beaconHelper(text, false, callback, ref);
}
