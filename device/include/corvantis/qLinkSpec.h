// Link specifier: how to reach one module. Also a 128-byte wire record (host byte order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "qErr.h"

enum linkType : uint32_t {
  INVALID = 0,
  USB = 1,
  TCPIP = 2,
  SERIAL = 3,
  QETHER = 4,         // through a sharing server, attachment not stated
  QETHER_USB = 5,
  QETHER_TCPIP = 6,
  QETHER_SERIAL = 7,
};

struct linkSpec {
  uint32_t type;                 // linkType
  uint32_t serialNumber;
  uint32_t module;               // module address on its bus, 0 when not reported
  uint32_t router;               // router module address, 0 = none
  uint32_t routerSerialNumber;   // 0 = none
  uint32_t model;                // for USB the low byte of the product id
  union {
    uint32_t usbId;              // USB: the serial number again
    uint32_t ipAddress;          // TCPIP and QETHER*: IPv4, network byte order as stored
    uint32_t baudRate;           // SERIAL
  };
  union {
    uint32_t ipPort;             // TCPIP and QETHER*: port in the low 16 bits
    char serialPortName[100];    // SERIAL: zero-terminated (untrusted when received)
  };
};

static_assert(sizeof(linkSpec) == 128, "linkSpec is a 128-byte wire record");
static_assert(offsetof(linkSpec, usbId) == 24, "linkSpec layout");
static_assert(offsetof(linkSpec, ipPort) == 28, "linkSpec layout");
static_assert(offsetof(linkSpec, serialPortName) == 28, "linkSpec layout");

// Called once per module found; *found is false on entry. Return true to go on enumerating.
// The specifier is valid only during the call.
typedef bool (*qDiscoveryCallback)(const linkSpec* spec, bool* found, void* ref);

// The caller owns the returned specifier and frees it with qLinkSpec_Destroy. Null when out of memory.
linkSpec* qLinkSpec_Create(linkType type);
linkSpec* qLinkSpec_Copy(linkSpec spec);
qErr qLinkSpec_Destroy(linkSpec** spec);

// Owner of a specifier made by qLinkSpec_Create or qLinkSpec_Copy (or handed out by discovery):
// frees it with qLinkSpec_Destroy when it lets go.
struct qLinkSpecDeleter {
  void operator()(linkSpec* spec) const { qLinkSpec_Destroy(&spec); }
};
using qLinkSpecPtr = std::unique_ptr<linkSpec, qLinkSpecDeleter>;

// Copies serialPortName into buffer, reading at most its 100 bytes, so a name that arrived
// unterminated cannot run past the record. The copy is cut to size - 1 and always terminated
// when size > 0. Returns the length of the name within the record (0 for a null spec).
size_t qLinkSpec_GetSerialPortName(const linkSpec* spec, char* buffer, size_t size);
