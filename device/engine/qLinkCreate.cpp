// Link engine: creation of links, one open step per transport. The step is kept with the link
// so that a reset opens the transport again the same way.
#include <cstdint>

#include "qLinkEngine.h"
#include "corvantis/qLinkSpec.h"
#include "device/common/qSerialStream.h"
#include "device/common/qSocketStream.h"
#include "corvantis/qTrace.h"
#include "device/common/qUSBStream.h"

namespace qlink {
namespace {

// USB: number[0] = serial number.
qErr sOpenUSB(const qLinkOpenStep& step, qStream** stream) { return qStream_CreateUSB(step.number[0], stream); }

// TCP: number[0] = IPv4 address (network byte order), number[1] = port.
qErr sOpenSocket(const qLinkOpenStep& step, qStream** stream) {
  return qStream_CreateSocket(step.number[0], static_cast<uint16_t>(step.number[1]), stream);
}

// Packetized serial line: text = port, number[0] = baud index; no parity, 8 data bits, 1 stop bit.
qErr sOpenSerial(const qLinkOpenStep& step, qStream** stream) {
  return qStream_CreateSerial_Packetized(step.text.c_str(), step.number[0], 0, 0, 0, stream);
}

qLinkOpenStep sUSBStep(uint32_t serialNumber) {
  qLinkOpenStep step;
  step.open = sOpenUSB;
  step.number[0] = serialNumber;
  return step;
}

qLinkOpenStep sSocketStep(uint32_t address, uint16_t port) {
  qLinkOpenStep step;
  step.open = sOpenSocket;
  step.number[0] = address;
  step.number[1] = port;
  return step;
}

qLinkOpenStep sSerialStep(const char* portName, uint32_t baudIndex) {
  qLinkOpenStep step;
  step.open = sOpenSerial;
  step.number[0] = baudIndex;
  step.text = portName;
  return step;
}

// Common end of the creation calls: initialise around the stream, count the holder, start.
uint32_t sFinishCreate(uint32_t id, qStream* stream) {
  qLinkEntryRef entry = sAcquireEntry(id);
  qErr err = qErrNone;
  if (!entry) {
    qStream_Destroy(&stream);
    return 0;
  }
  {
    std::lock_guard<std::mutex> life(entry->linkRecord->lifeMutex);
    if (sInit(entry, stream) != id) err = qErrConnection;
  }
  if (err == qErrNone) {
    sChangeUseCount(entry.get(), 1);
    std::lock_guard<std::mutex> life(entry->linkRecord->lifeMutex);
    err = sStartLocked(entry);
  }
  if (err != qErrNone) {
    qTrace(kTraceLink, " qLink creation failed: %d\n", static_cast<int>(err));
    qLink_Destroy(&id);
    return 0;
  }
  return id;
}

// Stores the open step with a new entry, opens its transport the way a reset re-opens it, then
// initialises and starts the link. On a failed open, traceFailure(err) writes the creator's own
// line and the entry goes.
template <typename TraceFailure>
uint32_t sOpenNewLink(uint32_t id, const qLinkOpenStep& step, TraceFailure traceFailure) {
  qStream* stream = nullptr;
  qErr err = qErrParam;
  qLinkEntryRef entry = sAcquireEntry(id);
  if (entry && entry->linkRecord != nullptr) {
    entry->open = step;
    entry->open.linkId = id;
    err = sOpenStream(*entry, &stream);
  }
  entry.reset();
  if (err != qErrNone || stream == nullptr) {
    traceFailure(err);
    qLink_Destroy(&id);
    return 0;
  }
  return sFinishCreate(id, stream);
}

bool sBaudIndex(uint32_t baud, uint32_t* index) {
  static const uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
  for (uint32_t i = 0; i < sizeof(kRates) / sizeof(kRates[0]); ++i) {
    if (kRates[i] == baud) {
      *index = i;
      return true;
    }
  }
  return false;
}

}  // namespace
}  // namespace qlink

using namespace qlink;

uint32_t qLink_CreateUSB(uint32_t serialNumber) {
  qTrace(kTraceLink, " qLink_CreateUSB(%08X)\n", static_cast<unsigned>(serialNumber));
  bool refused = false;
  uint32_t id = sUseEntryByIdentifier(serialNumber, USB, true, &refused);
  if (refused) {
    qTrace(kTraceLink, "This device is already being used as a \"SERVER\". \nYou must connect by \"CLIENT\" ");
    return 0;
  }
  if (id != 0) return id;
  id = sCreate(serialNumber, 0, USB);
  if (id == 0) return 0;
  id = sOpenNewLink(id, sUSBStep(serialNumber), [](qErr err) {
    qTrace(kTraceLink, " qLink_CreateUSB() error creating stream %d\n", static_cast<int>(err));
  });
  if (id == 0) return 0;
  qErr err = qLink_Sync(id);
  if (err != qErrNone) {
    qTrace(kTraceLink, " qLink_CreateUSB() no synchronisation: %d\n", static_cast<int>(err));
    qLink_Destroy(&id);
    return 0;
  }
  return id;
}

uint32_t qLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port) {
  qTrace(kTraceLink, "qLink_CreateTCPIP: SN: %d, address: %d, port: %d\n)", static_cast<int>(serialNumber),
         static_cast<int>(address), static_cast<int>(port));
  bool refused = false;
  uint32_t id = sUseEntryByIdentifier(serialNumber, TCPIP, true, &refused);
  if (refused) {
    qTrace(kTraceLink, "This device is already being used as a \"SERVER\". \nYou must connect by \"CLIENT\" ");
    return 0;
  }
  if (id != 0) return id;
  id = sCreate2(serialNumber, address, port, TCPIP);
  if (id == 0) return 0;
  return sOpenNewLink(id, sSocketStep(address, port), [](qErr err) {
    qTrace(kTraceLink, " qLink_CreateTCPIP() BAD BAD Error: %d\n", static_cast<int>(err));
  });
}

uint32_t qLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate) {
  qTrace(kTraceLink, " qLink_CreateSerial(%s)\n", portName != nullptr ? portName : "(null)");
  // An open link to the module is shared whatever rate is asked for.
  uint32_t id = sUseEntryByIdentifier(serialNumber, SERIAL, false, nullptr);
  if (id != 0) return id;
  uint32_t baudIndex = 0;
  if (portName == nullptr || !sBaudIndex(baudRate, &baudIndex)) return 0;
  id = sCreate(serialNumber, 0, SERIAL);
  if (id == 0) return 0;
  return sOpenNewLink(id, sSerialStep(portName, baudIndex), [id](qErr) {
    qTrace(kTraceLink, " error creating USB Link, destroying the id (%d)\n", static_cast<int>(id));
  });
}

uint32_t qLink_Create(qStream* stream) {
  qTrace(kTraceLink, "qLink_Create(%08X) OLD VERSION",
         static_cast<unsigned>(reinterpret_cast<uintptr_t>(stream)));
  if (stream == nullptr || stream->check != kStreamCheck) return 0;
  uint32_t id = sCreate(0xFFFFFFFF, 0, 0);
  if (id == 0) {
    qStream_Destroy(&stream);
    return 0;
  }
  return sFinishCreate(id, stream);
}

uint32_t qLink_CreateOpened(uint32_t ident0, uint32_t ident1, uint32_t ident2, uint32_t type,
                            const qLinkOpenStep& step) {
  if (step.open == nullptr) return 0;
  uint32_t id = sCreate2(ident0, ident1, ident2, type);
  if (id == 0) return 0;
  return sOpenNewLink(id, step, [type](qErr err) {
    qTrace(kTraceLink, " qLink creation (type %d) error creating stream %d\n", static_cast<int>(type),
           static_cast<int>(err));
  });
}
