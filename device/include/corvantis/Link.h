// Link: the object through which the object layer reaches one module.
//
// A Link holds at most one engine link and the link specifier that says how to reach the
// module. By default a directly attached module (USB, TCP/IP, serial) gets a sharing server in
// front of it, so that other programs can use the module too; qEtherConfig.enabled false gives
// the device link itself. On top of the engine link it offers UEI requests and replies, raw
// command packets, streamed values with callbacks and a cache, store slots, factory data and a
// packet log file.
//
// Everything that comes from a module is untrusted: replies are bounded by the caller's
// capacities, and every wait has a time-out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "qErr.h"
#include "qLinkSpec.h"
#include "qPacket.h"
#include "qUEI.h"

namespace Quorvan {
namespace Corvantis {

// Sharing and fallback settings of a Link.
struct qEtherConfig {
  bool enabled = true;      // a sharing server in front of direct links; shared kinds allowed
  bool fallback = true;     // discoverAndConnect may retry with the other family of transport
  bool localOnly = true;    // the sharing server serves on 127.0.0.1 only
  uint16_t assignedPort = 0;               // port of this link's sharing server, once made
  uint32_t networkInterface = 0x0100007F;  // 127.0.0.1 as stored (network byte order)
};

// True for the shared kinds of link (QETHER to QETHER_SERIAL).
bool isQETHER(uint32_t type);

// Reply filter shape of the engine: non-zero accepts; ref is the caller's memory, which the
// filter may fill in.
typedef uint8_t (*LinkReplyFilter)(const qPacket* packet, const void* ref);

// Stream callback: runs on the link's callback worker thread with a copy of the sample packet.
typedef std::function<uint8_t(const qPacket* packet, void* reference)> StreamCallback;

class Link {
 public:
  explicit Link(const char* name);
  Link(const linkSpec& spec, const char* name);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // qErrBusy when connected; else stores a copy.
  qErr setLinkSpecifier(const linkSpec& spec);
  // qErrNotFound without a specifier.
  qErr getLinkSpecifier(linkSpec* spec) const;
  const char* getName() const;
  qErr getConfig(qEtherConfig* config) const;
  // qErrMode when connected.
  qErr setConfig(const qEtherConfig& config);

  // Creates the engine link for the stored specifier and waits (about 2 s) until it runs.
  // qErrConnection when an engine link is already held, qErrConfiguration without a specifier
  // or for a shared kind with sharing disabled, qErrMode for an unknown type.
  qErr connect();
  // Shares the other link's engine link (a module behind a router): this link's own specifier
  // is used to find it. qErrInitialization when the other link holds no engine link.
  qErr connectThroughLinkModule(const Link& other);
  // Finds the module (by serial number, or the first of the model when serial is 0; model 0 is
  // any) and connects; with fallback, retries once with the other family of transport.
  qErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model);
  bool isConnected() const;
  // Engine status of the link; 8 (packet error) without an engine link.
  uint32_t getStatus() const;
  qErr disconnect();
  qErr reset();
  // Engine link id (0 = none); for diagnostics and tests.
  uint32_t getLinkId() const;

  // Asks the module for its address (1 s). qErrNotReady when not connected or no answer.
  qErr getModuleAddress(uint8_t* address);

  // UEI requests: option and specifier bytes are sent as they stand.
  qErr sendUEI(const uei& request);
  qErr sendUEI(const uei& request, uint8_t subindex);
  // Waits (1 s; 4 s for a bytes value above 1000 bytes) for the first packet the filter accepts,
  // with reply as the filter's reference. The default filter matches module, command, whole
  // option byte and index, and fills in reply (the error bit and code included).
  qErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* reply);
  qErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* reply,
                  LinkReplyFilter filter);
  // Discards queued replies that match (module, command, whole option byte, index).
  qErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);

  // Raw packets: data = command followed by size (at most 27) bytes.
  qErr sendPacket(uint8_t module, uint8_t command, uint8_t size, const uint8_t* data);
  // The first packet within 1 s whose first *size data bytes equal match's; then *size is its
  // dataSize and out (28 bytes) receives its data.
  qErr receivePacket(uint8_t module, const uint8_t* match, uint8_t* size, uint8_t* out);
  qErr enablePooledPackets(bool enable);

  // ---- Streaming ----
  enum STREAM_KEY : uint8_t { KEY_MODULE = 0, KEY_COMMAND = 1, KEY_OPTION = 2, KEY_INDEX = 3, KEY_SUBINDEX = 4 };
  enum STREAM_PACKET : uint8_t {
    STREAM_NONE = 0,
    STREAM_BYTE = 1,
    STREAM_SHORT = 2,
    STREAM_INT = 3,
    STREAM_BYTES = 4,
    STREAM_SUBINDEX_BYTE = 5,
    STREAM_SUBINDEX_SHORT = 6,
    STREAM_SUBINDEX_INT = 7,
  };
  struct StreamStatusEntry {
    uint64_t key;
    uint32_t value;
  };
  // Capacity of the callback queue (it holds one element less).
  static constexpr uint16_t kStreamQueueCapacity = 500;

  static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex);
  static uint8_t getStreamKeyElement(uint64_t key, STREAM_KEY element);
  static bool isStreamPacket(const qPacket* packet);
  static bool isStreamSample(const qPacket* packet);
  static bool getStreamPacketType(const qPacket* packet, uint8_t* type);
  static bool isSubindexType(uint8_t type);
  static qErr getStreamSample(const qPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex);
  static void getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);

  // Subscribes (enable) or unsubscribes; 0xFF in command, option or index is a wildcard.
  // The module is told with a set of command 93. qErrParam for an odd module address or 0xFF.
  qErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                              StreamCallback callback, void* reference);
  qErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
  qErr isLinkStreaming(uint8_t module, uint8_t* status);
  // Cached value: qErrNone once per fresh value, qErrStreamStale afterwards, qErrNotFound
  // when nothing was received for the key.
  qErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                      uint32_t* value);
  // Received values matching the arguments (0xFF = any); qErrSize when entries is full.
  qErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                       StreamStatusEntry* entries, size_t capacity, size_t* count);
  // Keys of the subscriptions and received values that match (0xFF matches any value in a
  // field). The map is always read under the stream mutex; the flag is kept for existing callers.
  std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                               uint8_t subindex, bool lock = true) const;
  // Samples whose callback could not be queued (the queue was full) since the link was made.
  uint64_t getStreamDropCount() const;
  // Stream packets that matched no subscription (consumed, not delivered).
  uint64_t getStreamUnmatchedCount() const;

  // ---- Store slots (command 4) ----
  qErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, size_t size);
  qErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity,
                       size_t* size);
  qErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, uint16_t* size);
  qErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, uint16_t* capacity);

  // ---- Factory data (command 94) ----
  qErr getFactoryData(uint8_t module, uint8_t kind, uint8_t* buffer, size_t capacity, size_t* size);
  qErr setFactoryData(uint8_t module, uint8_t kind, const uint8_t* data, size_t size);

  // ---- Packet log file ----
  qErr enablePacketLog(const char* path);
  qErr disablePacketLog();

  class impl;

 private:
  std::unique_ptr<impl> pImpl;
};

}  // namespace Corvantis
}  // namespace Quorvan
