// Discovery of modules with their own network interface: a multicast request to
// 232.2.2.2:9888 on each interface, answered by each module with 16 bytes to port 9889.
#pragma once

#include <cstddef>
#include <cstdint>

#include "corvantis/qLinkSpec.h"

constexpr uint16_t kModuleRequestPort = 9888;
constexpr uint16_t kModuleAnswerPort = 9889;
constexpr uint32_t kModuleGroup = 0x020202E8;  // 232.2.2.2 as stored
constexpr size_t kModuleAnswerSize = 16;
constexpr uint32_t kModuleListenMs = 2000;      // the search ends this long after the last answer

// The TCPIP branch of qDiscovery_EnumerateModules. networkInterface: the IPv4 address (as
// stored) of the interface to ask on; 0 or 127.0.0.1: every interface. Calls back once per
// answer until the callback asks to stop; returns the number of answers it accepted.
uint8_t qDiscovery_EnumerateTCPIPModules(qDiscoveryCallback callback, void* ref,
                                         uint32_t networkInterface);

// Turns one module answer from sourceAddress (as stored) into a TCPIP specifier. False, with
// spec untouched, unless the answer is exactly 16 bytes.
bool qDiscovery_ModuleAnswerToSpec(const uint8_t* answer, size_t size, uint32_t sourceAddress,
                                   linkSpec* spec);
