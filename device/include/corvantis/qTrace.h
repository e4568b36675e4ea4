// Diagnostic trace of the device library.
//
// Two process-wide switches: qCorvantisDebuggingEnable turns tracing on, qCorvantisDebuggingLevel
// selects the subjects by bit. Both start at 0 and the library never changes them; a host that
// sets them gets trace lines on standard output, each flushed at once.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<uint8_t> qCorvantisDebuggingEnable;
extern std::atomic<uint32_t> qCorvantisDebuggingLevel;

// Subjects (bits of qCorvantisDebuggingLevel).
constexpr uint32_t kTraceLink = 0x1;          // link table, lifecycle and synchronisation
constexpr uint32_t kTracePackets = 0x2;       // packet traffic and heartbeats
constexpr uint32_t kTraceServer = 0x4;        // sharing server
constexpr uint32_t kTraceMulticast = 0x8;     // multicast sockets
constexpr uint32_t kTraceDiscovery = 0x10;    // network discovery
constexpr uint32_t kTraceClient = 0x20;       // client stream
constexpr uint32_t kTraceAddressing = 0x40;   // module addressing
constexpr uint32_t kTraceBeacon = 0x200;      // beacon interface lock and network specifiers
constexpr uint32_t kTraceUSB = 0x400;         // USB transfers

// True when tracing is on for any of the bits.
bool qTrace_On(uint32_t bits);
// Where trace lines go instead of standard output: the sink receives each whole line (with its
// newline), one call at a time. Null restores standard output.
typedef void (*qTraceSink)(const char* line);
void qTrace_SetSink(qTraceSink sink);

// Writes one trace line when tracing is on for the bits; a newline is added when the text
// does not end with one.
void qTrace(uint32_t bits, const char* format, ...) __attribute__((format(printf, 2, 3)));
