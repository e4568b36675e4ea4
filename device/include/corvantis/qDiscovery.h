// Discovery entry point: finds modules by transport and reports each as a link specifier.
#pragma once

#include <cstdint>

#include "qLinkSpec.h"

// Calls callback once per module found on the transport until it asks to stop. Returns the
// number of modules the callback accepted, modulo 256. networkInterface is an IPv4 address as
// stored (0 or 127.0.0.1: local or all); USB ignores it. INVALID, SERIAL and unknown types find
// nothing. Runs on the caller's thread and blocks:
//   USB: opens each module briefly.
//   TCPIP: asks on the network (every interface, or the given one) and waits until no answer
//     came for 2 s (qDiscoveryTCPIP.h).
//   QETHER to QETHER_SERIAL: local mode probes the sharing servers on this host, about 1 ms
//     plus up to 1 s per server; with an interface address, listens 2.2 s for server beacons
//     (qDiscoveryQEther.h).
uint8_t qDiscovery_EnumerateModules(linkType type, qDiscoveryCallback callback, void* ref,
                                    uint32_t networkInterface);

// The specifier of the module with that serial number, or null. The caller owns the result
// and frees it with qLinkSpec_Destroy.
linkSpec* qDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface);
// The specifier of the first module found with a non-zero serial number, or null. The caller
// owns the result and frees it with qLinkSpec_Destroy.
linkSpec* qDiscovery_FindFirstModule(linkType type, uint32_t networkInterface);
