// Discovery of modules shared by sharing servers: a loopback multicast probe of the servers on
// this host, or beacons on one network interface.
#pragma once

#include <cstdint>

#include "corvantis/qLinkSpec.h"

constexpr uint32_t kServerGroup = 0x070000E0;   // 224.0.0.7 as stored
constexpr uint16_t kServerProbePort = 9850;     // + k: a server's probe receiver
constexpr uint16_t kServerAnswerPort = 9950;    // + k: where that server answers
constexpr unsigned kServerPorts = 50;           // k = 0 to 49
constexpr uint32_t kServerProbe = 0xABCDDCBA;   // the probe, in host byte order
constexpr uint16_t kBeaconPort = 8585;
constexpr const char* kBeaconDiscoveryText = "Corvantis2-Discovery";
constexpr uint64_t kProbeAnswerMs = 1000;       // the loopback probe listens this long for answers

// The shared-transport branch of qDiscovery_EnumerateModules. networkInterface 0 or 127.0.0.1
// (or a host without listed interfaces): the servers on this host, by the loopback probe;
// otherwise the servers heard by beacon on the interface with that IPv4 address (as stored).
// Each server is reported once per run. Returns the number of servers the callback accepted.
// Only shared specifiers (QETHER to QETHER_SERIAL) are taken from the network, and their
// bytes past ipPort are cleared before the callback sees them.
uint8_t qDiscovery_Enumerate_qEtherModules(qDiscoveryCallback callback, void* ref,
                                           uint32_t networkInterface);
