// Link: specifier and configuration, UEI requests and replies, raw packets.
#include "corvantis/Link.h"

#include <cstring>

#include "device/api/LinkImpl.h"
#include "device/engine/qLinkInternal.h"
#include "corvantis/qLink.h"
#include "device/engine/qLogger.h"
#include "corvantis/qTrace.h"

namespace Quorvan {
namespace Corvantis {

namespace {

// Names are cut at 1024 characters.
constexpr size_t kMaxNameLength = 1024;
constexpr uint32_t kReplyWaitMs = 1000;
constexpr uint32_t kLargeReplyWaitMs = 4000;
// Replies to byte strings longer than this get kLargeReplyWaitMs instead of kReplyWaitMs.
constexpr size_t kLargePayload = 1000;
// With the command byte in front, a raw packet holds at most 28 data bytes.
constexpr uint8_t kMaxRawData = 27;
constexpr uint32_t kAddressWaitMs = 1000;

// Module addresses must be even and not zero: 0x02 is accepted, 0x03 and 0 give qErrPacket.
bool badModuleAddress(uint8_t module) { return module == 0 || (module & 1) != 0; }

// The reply a uei expects: module, command, whole option byte and index; fills in the uei.
// A streamed sample of the same option is not a reply.
uint8_t sUEIFilter(const qPacket* packet, const void* ref) {
  if (qVALIDPACKET(packet) && packet->dataSize >= 3 && (packet->data[2] & kUEISpecifierStream) != 0) return 0;
  return qUEI_MatchReply(packet, static_cast<uei*>(const_cast<void*>(ref))) ? 1 : 0;
}

// Leading data bytes of a raw reply; the address is not compared.
struct CommandMatch {
  const uint8_t* match;
  uint8_t size;
};

// A packet shorter than the match is refused; a match of size 0 accepts any valid packet.
uint8_t sCommandFilter(const qPacket* packet, const void* ref) {
  const auto* m = static_cast<const CommandMatch*>(ref);
  if (!qVALIDPACKET(packet) || packet->dataSize < m->size) return 0;
  return std::memcmp(packet->data, m->match, m->size) == 0 ? 1 : 0;
}

uint8_t sMagicFilter(const qPacket* packet, const void*) {
  // The answer to an address request is a packet with no data, whose address field is the module's
  // address.
  return qVALIDPACKET(packet) && packet->dataSize == 0 ? 1 : 0;
}

qErr putAndFree(uint32_t id, qPacket* made) {
  // The packet is held by qPacketPtr so it is released when this returns; a failed creation gives
  // qErrResource.
  qPacketPtr packet(made);
  if (packet == nullptr) return qErrResource;
  return qLink_PutPacket(id, packet.get());
}

}  // namespace

bool isQETHER(uint32_t type) { return type >= QETHER && type <= QETHER_SERIAL; }

Link::impl::impl(Link& o, const char* n) : owner(o) {
  // strnlen keeps a missing terminator from running past 1024 characters.
  if (n != nullptr) name.assign(n, strnlen(n, kMaxNameLength));
}

Link::impl::~impl() {
  // A Link destroyed from one of its own callbacks: that worker ends on its own once the
  // callback returns (it keeps its own share of the queue).
  for (auto& w : retiredWorkers)
    w->thread.detach();
}

bool Link::impl::connected() const {
  uint32_t id = linkId.load();
  // A nonzero id alone is not enough; the engine link must also report LINK_RUNNING.
  return id != 0 && qLink_GetStatus(id) == LINK_RUNNING;
}

Link::Link(const char* name) : pImpl(new impl(*this, name)) {}

Link::Link(const linkSpec& spec, const char* name) : Link(name) {
  pImpl->specifier.reset(new linkSpec(spec));
}

Link::~Link() {
  // The stream filter is removed before the worker stops, and the engine link is destroyed last,
  // in disconnect.
  if (pImpl->linkId.load() != 0) pImpl->installStreamFilter(false);
  pImpl->stopWorker();
  pImpl->joinRetiredWorkers();
  disconnect();
}

qErr Link::setLinkSpecifier(const linkSpec& spec) {
  // The specifier cannot change while connected (qErrBusy); setConfig refuses the same way with
  // qErrMode.
  if (pImpl->connected()) return qErrBusy;
  pImpl->specifier.reset(new linkSpec(spec));
  return qErrNone;
}

qErr Link::getLinkSpecifier(linkSpec* spec) const {
  if (!pImpl->specifier) return qErrNotFound;
  if (spec == nullptr) return qErrParam;
  *spec = *pImpl->specifier;
  return qErrNone;
}

const char* Link::getName() const { return pImpl->name.c_str(); }

qErr Link::getConfig(qEtherConfig* config) const {
  if (config == nullptr) return qErrParam;
  *config = pImpl->etherConfig;
  return qErrNone;
}

qErr Link::setConfig(const qEtherConfig& config) {
  if (pImpl->connected()) return qErrMode;
  pImpl->etherConfig = config;
  return qErrNone;
}

bool Link::isConnected() const { return pImpl->connected(); }

uint32_t Link::getStatus() const {
  uint32_t id = pImpl->linkId.load();
  // Without an engine link the status reads as LINK_PACKET_ERROR.
  return id == 0 ? uint32_t(LINK_PACKET_ERROR) : qLink_GetStatus(id);
}

uint32_t Link::getLinkId() const { return pImpl->linkId.load(); }

qErr Link::disconnect() {
  // exchange swaps in 0 at once, so when two calls race, only the one that got the id tears the
  // link down.
  uint32_t id = pImpl->linkId.exchange(0);
  if (id != 0) {
    // Streams belong to the engine link being let go.
    pImpl->detachStreamFilter(id);
    pImpl->stopWorker();
    {
      std::lock_guard<std::mutex> lock(pImpl->streamMutex);
      pImpl->streams.clear();
    }
    // The packet log is drained by the engine link's id.
    if (pImpl->logger != nullptr) qLogger_Destroy(&pImpl->logger);
    qLink_Destroy(&id);
  }
  return qErrNone;
}

qErr Link::reset() {
  uint32_t id = pImpl->linkId.load();
  if (id != 0) qLink_Reset(id);
  return qErrNone;
}

qErr Link::getModuleAddress(uint8_t* address) {
  if (address == nullptr) return qErrParam;
  *address = 0;
  if (!pImpl->connected()) return qErrNotReady;
  uint32_t id = pImpl->linkId.load();
  qTrace(kTraceLink, "getModuleAddress");
  uint8_t none = 0;
  // The address request is an empty packet to kLinkSyncAddress; every failure here is reported as
  // qErrNotReady.
  qErr err = putAndFree(id, qPacket_CreateWithData(kLinkSyncAddress, 0, &none));
  if (err != qErrNone) return qErrNotReady;
  qTrace(kTraceLink, "getModuleAddress wait");
  qPacketPtr answer(qLink_AwaitFirst(id, sMagicFilter, nullptr, kAddressWaitMs));
  if (answer == nullptr) return qErrNotReady;
  *address = answer->address;
  return qErrNone;
}

qErr Link::sendUEI(const uei& request) {
  if (!pImpl->connected()) return qErrConnection;
  if (badModuleAddress(request.module)) return qErrPacket;
  uint32_t id = pImpl->linkId.load();
  switch (request.type) {
    case ueiTypeVoid:
    case ueiTypeByte:
    case ueiTypeShort:
    case ueiTypeInt:
      return putAndFree(id, qUEI_CreatePacket(&request));
    case ueiTypeBytes: {
      // A receiver takes at most 128 chunks in one run.
      uint32_t count = qUEI_GetBytesPacketCount(request.value.bytes.length);
      if (count > kUEIBytesMaxPackets) return qErrSize;
      if (request.value.bytes.length > 0 && request.value.bytes.data == nullptr) return qErrParam;
      // Chunks are put one by one; on a failure the earlier chunks are already sent.
      for (uint32_t n = 0; n < count; ++n) {
        qErr err = putAndFree(id, qUEI_CreateBytesPacket(&request, n));
        if (err != qErrNone) return err;
      }
      return qErrNone;
    }
  }
  return qErrParam;
}

qErr Link::sendUEI(const uei& request, uint8_t subindex) {
  if (!pImpl->connected()) return qErrConnection;
  if (badModuleAddress(request.module)) return qErrPacket;
  if (request.type == ueiTypeBytes) return qErrParam;
  qPacket* packet = qUEI_CreateSubindexPacket(&request, subindex);
  // A null packet means a bad type for types beyond int, otherwise a failed allocation.
  if (packet == nullptr) return request.type > ueiTypeInt ? qErrParam : qErrResource;
  return putAndFree(pImpl->linkId.load(), packet);
}

qErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* reply) {
  return receiveUEI(module, command, option, index, reply, sUEIFilter);
}

// The command, option and index arguments are not compared here; the filter, given reply as its
// reference, decides the match and fills reply in.
qErr Link::receiveUEI(uint8_t module, uint8_t, uint8_t, uint8_t, uei* reply, LinkReplyFilter filter) {
  if (!pImpl->connected()) return qErrConnection;
  if (badModuleAddress(module)) return qErrPacket;
  if (reply == nullptr || filter == nullptr) return qErrParam;
  uint32_t timeout = kReplyWaitMs;
  if (reply->type == ueiTypeBytes && reply->value.bytes.length > kLargePayload) {
    timeout = kLargeReplyWaitMs;
    qTrace(kTraceLink, "receiveUEI - Expanding timeout for large payload: %lu\n", static_cast<unsigned long>(timeout));
  }
  // The matched packet itself is released; the result is what the filter wrote into reply.
  qPacketPtr packet(qLink_AwaitFirst(pImpl->linkId.load(), filter, reply, timeout));
  return packet != nullptr ? qErrNone : qErrTimeout;
}

qErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
  if (!pImpl->connected()) return qErrConnection;
  if (badModuleAddress(module)) return qErrPacket;
  uei match{};
  match.module = module;
  match.command = command;
  match.option = option;
  match.specifier = index;
  // sUEIFilter writes into match as it goes, so a scratch uei is used.
  qLink_DrainPackets(pImpl->linkId.load(), sUEIFilter, &match);
  return qErrNone;
}

qErr Link::sendPacket(uint8_t module, uint8_t command, uint8_t size, const uint8_t* data) {
  if (!pImpl->connected()) return qErrConnection;
  if (size > kMaxRawData || (size > 0 && data == nullptr)) return qErrParam;
  if (badModuleAddress(module)) return qErrPacket;
  uint8_t bytes[kPacketMaxData];
  bytes[0] = command;
  if (size > 0) std::memcpy(bytes + 1, data, size);
  return putAndFree(pImpl->linkId.load(), qPacket_CreateWithData(module, uint8_t(size + 1), bytes));
}

qErr Link::receivePacket(uint8_t module, const uint8_t* match, uint8_t* size, uint8_t* out) {
  if (!pImpl->connected()) return qErrConnection;
  if (badModuleAddress(module)) return qErrPacket;
  // On entry *size is the length of the match; out must hold kPacketMaxData bytes, since the whole
  // reply data is copied.
  if (size == nullptr || out == nullptr || (*size > 0 && match == nullptr) || *size > kPacketMaxData) return qErrParam;
  CommandMatch m{match, *size};
  qPacketPtr packet(qLink_AwaitFirst(pImpl->linkId.load(), sCommandFilter, &m, kReplyWaitMs));
  if (packet == nullptr) return qErrTimeout;
  *size = packet->dataSize;
  std::memcpy(out, packet->data, packet->dataSize);
  return qErrNone;
}

qErr Link::enablePooledPackets(bool enable) {
  uint32_t id = pImpl->linkId.load();
  // Pooling needs only an engine link, not a running one.
  if (id == 0) return qErrConnection;
  return qLink_EnablePooledPackets(id, enable);
}

qErr Link::impl::exchange(uint8_t module, const uint8_t* data, uint8_t size, LinkReplyFilter filter, const void* ref,
                          uint32_t timeoutMs, qPacket* reply) {
  if (badModuleAddress(module)) return qErrPacket;
  uint32_t id = linkId.load();
  qErr err = putAndFree(id, qPacket_CreateWithData(module, size, data));
  if (err != qErrNone) return err;
  qPacketPtr packet(qLink_AwaitFirst(id, filter, ref, timeoutMs));
  if (packet == nullptr) return qErrTimeout;
  // The reply is copied by value before the matched packet is released.
  if (reply != nullptr) *reply = *packet;
  return qErrNone;
}

}  // namespace Corvantis
}  // namespace Quorvan
