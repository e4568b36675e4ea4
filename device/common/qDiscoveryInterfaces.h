// IPv4 interfaces for network discovery.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kLoopbackInterface = 0x0100007F;  // 127.0.0.1 as stored
constexpr size_t kMaxDiscoveryInterfaces = 50;        // interfaces asked on in one search

// Fills array with the IPv4 addresses (as stored, network byte order) of the interfaces that
// the messaging library's interface list reports (up, broadcast-capable, not loopback), in
// order, at most max. Returns the count.
size_t qDiscovery_GetIPv4Interfaces(uint32_t* array, size_t max);
// Writes the dotted text of address into buffer. A buffer below 16 bytes gives 0; otherwise the
// buffer is cleared first and the result is the text's length (0 on failure).
size_t qDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t size);
