// Process-wide debug log, filtered by the -X bit mask.
#pragma once

#include <cstdint>
#include <cstdio>

enum DebugPackage : uint32_t {
  DEBUG_Updater = 0x00000001,
  DEBUG_History = 0x00000002,
  DEBUG_Attributes = 0x00000004,
  DEBUG_BirdFile = 0x00000008,
  DEBUG_Network_Legacy = 0x00000010,  // shown as "DEBUG_Network" in the bit table
  DEBUG_ServerComm = 0x00000020,
  DEBUG_Network = 0x00000100,
  DEBUG_Network_SR = 0x00000200,
  DEBUG_Network_FIRM = 0x00000400,
  DEBUG_NXPSerial = 0x00001000,
  DEBUG_NXPSerial_E = 0x00002000,
  DEBUG_NXPSerial_SR = 0x00004000,
  DEBUG_APP = 0x00010000,
  DEBUG_iMXSerial = 0x10000000,
};

class Log {
 public:
  Log() {}
  ~Log() {}
  // Level 0 is always written; otherwise only when level & package_bitmask is non-zero.
  // The text is written as formatted (no newline added), cut to 2047 characters.
  static void log(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
  static void SetOutput(FILE* stream);
  static void ActivatePackage(uint32_t mask);
  static void DeactivatePackage(uint32_t mask);

  static uint32_t package_bitmask;
  static FILE* fh;
};
