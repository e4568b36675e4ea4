/*
 * Binds an entity to a Module, a command byte and an index, and turns typed get, set and call
 * requests into UEI packets sent through the module's Link. Each request carries the module
 * address, the command, the option with a get or set bit, and the index with the host flag. It
 * then waits for a reply that matches the address, the command, the plain or acknowledged option
 * and the plain index. Gets try the link's stream cache before asking the module. Byte-string
 * reads collect chunks in sequence through a filter of their own. init must be given a non-null
 * module first; until then every request returns qErrResource.
 */
#include "corvantis/Entity.h"

#include <cstring>

#include "corvantis/Module.h"

namespace Quorvan {
namespace Corvantis {

namespace {

// Store requests are sets on command 92, index 0, whose option picks save, factory reset or load.
constexpr uint8_t kStoreCommand = 92;
constexpr uint8_t kStoreSave = 0;
constexpr uint8_t kStoreFactory = 1;
constexpr uint8_t kStoreLoad = 2;
// Passed to the link's stream calls in the place of an option or subindex.
constexpr uint8_t kAny = 0xFF;

// A bytes value being read: the uei (first, so the link's filter reference is this record)
// and what the filter reports besides the bytes.
struct BytesRead {
  uei value;
  // The index that a chunk's specifier must carry, compared without the flag bits.
  uint8_t index;
  // Set from an error reply; code then holds the module's error, which getUEIBytes returns as is.
  bool error;
  uint8_t code;
  // Set when a chunk would not fit; nothing of that chunk is copied.
  bool overflow;
};

// Accepts the next chunk of the value (or an error reply) and copies its bytes within capacity.
uint8_t sUEIBytesFilter(const qPacket* packet, const void* ref) {
  // The link hands the reference over as const, but it is the caller's BytesRead, and the results
  // are written back through it.
  auto* r = static_cast<BytesRead*>(const_cast<void*>(ref));
  uei& u = r->value;
  // Every reply needs at least the command, option and specifier bytes.
  if (!qVALIDPACKET(packet) || packet->address != u.module || packet->dataSize < 3) return 0;
  const uint8_t* d = packet->data;
  if (d[0] != u.command || d[1] != u.option || (d[2] & kUEIIndexMask) != r->index) return 0;
  // A streamed sample with the same address and option is not a reply, so the wait goes on.
  if (d[2] & kUEISpecifierStream) return 0;
  if (d[2] & kUEISpecifierError) {
    r->error = true;
    // The code is data byte 3 when present and non-zero; a three-byte error reply gives
    // qErrUnknown.
    r->code = packet->dataSize > 3 && d[3] != 0 ? d[3] : uint8_t(qErrUnknown);
    return 1;
  }
  if (packet->dataSize < 4) {  // a chunk without its trailer byte
    r->error = true;
    r->code = qErrSize;
    return 1;
  }
  uint8_t trailer = d[packet->dataSize - 1];
  // A chunk with another sequence is skipped and the wait goes on; when chunk 2 is expected, a
  // repeated chunk 1 is ignored.
  if ((trailer & kUEIBytesSequenceMask) != u.value.bytes.sequence) return 0;
  // The payload is what is left after three header bytes and one trailer byte: a dataSize of 20
  // gives 16 bytes.
  size_t n = packet->dataSize - 4u;
  // The capacity is bytes.length: with 60 bytes received, a 16-byte chunk into 64 is refused.
  // Returning 1 ends the wait, so the caller sees the overflow.
  if (*u.value.bytes.received + n > u.value.bytes.length) {
    r->overflow = true;
    return 1;
  }
  if (n > 0) std::memcpy(u.value.bytes.data + *u.value.bytes.received, d + 3, n);
  *u.value.bytes.received += n;
  // getUEIBytes reads this to decide whether to wait for another chunk.
  u.value.bytes.more = (trailer & kUEIBytesMore) ? 1 : 0;
  return 1;
}

// Only byte, short and int replies give a number; void and bytes clear ok, and getValue turns that
// into qErrSize.
uint32_t widened(const uei& u, bool* ok) {
  *ok = true;
  switch (u.type) {
    case ueiTypeByte: return u.value.byteValue;
    case ueiTypeShort: return u.value.shortValue;
    case ueiTypeInt: return u.value.intValue;
    default: *ok = false; return 0;
  }
}

// An error reply carries its code in byteValue; a zero code becomes qErrUnknown.
qErr errorOf(const uei& reply) {
  if ((reply.specifier & kUEISpecifierError) == 0) return qErrNone;
  return reply.value.byteValue != 0 ? qErr(reply.value.byteValue) : qErrUnknown;
}

}  // namespace

class EntityClass::impl {
 public:
  explicit impl(EntityClass& o) : owner(o) {}
  EntityClass& owner;
  Module* module = nullptr;
  uint8_t command = 0;
  uint8_t index = 0;

  // Null while init has not been given a module, or while the module has no link; each request
  // checks this first.
  Link* link() const { return module != nullptr ? module->getLink() : nullptr; }
  // This dereferences module, so it is called only after link() has returned a link.
  uint8_t address() const { return module->getModuleAddress(); }
};

EntityClass::EntityClass() : pImpl(new impl(*this)) {}
EntityClass::~EntityClass() = default;

// The fields are stored even for a null module, which leaves the entity refusing every request.
qErr EntityClass::init(Module* module, uint8_t command, uint8_t index) {
  pImpl->module = module;
  pImpl->command = command;
  pImpl->index = index;
  return module != nullptr ? qErrNone : qErrParam;
}

uint8_t EntityClass::getIndex() const { return pImpl->index; }
Module* EntityClass::getModule() const { return pImpl->module; }
uint8_t EntityClass::getCommand() const { return pImpl->command; }

// A byte-typed value means its byteValue is the subindex of the request.
qErr EntityClass::getUEI(uint8_t option, uei* value) {
  Link* link = pImpl->link();
  if (link == nullptr) return qErrResource;
  if (value == nullptr) return qErrParam;
  const uint8_t address = pImpl->address();
  const bool hasSubindex = value->type == ueiTypeByte;
  const uint8_t subindex = hasSubindex ? value->value.byteValue : 0;

  uint32_t cached = 0;
  qErr err = link->getStreamValue(address, pImpl->command, option, pImpl->index, subindex, &cached);
  // Any result other than qErrNotFound ends here, stale and error results included, with the
  // cached number stored as an int.
  if (err != qErrNotFound) {
    value->type = ueiTypeInt;
    value->value.intValue = cached;
    return err;
  }

  uei request{};
  request.module = address;
  request.command = pImpl->command;
  request.option = uint8_t(option | kUEIOptionGet);
  request.specifier = uint8_t(pImpl->index | kUEISpecifierHost);
  request.type = hasSubindex ? ueiTypeByte : ueiTypeVoid;
  request.value.byteValue = subindex;
  err = link->sendUEI(request);
  if (err != qErrNone) return err;

  // The reply is matched on the plain option and index, without the get and host bits of the
  // request.
  uei reply{};
  reply.module = address;
  reply.command = pImpl->command;
  reply.option = option;
  reply.specifier = pImpl->index;
  reply.type = ueiTypeVoid;
  err = link->receiveUEI(address, reply.command, reply.option, reply.specifier, &reply);
  if (err != qErrNone) return err;
  *value = reply;
  return errorOf(reply);
}

qErr EntityClass::getValue(uint8_t option, bool hasSubindex, uint8_t subindex, uint32_t* value) {
  if (pImpl->link() == nullptr) return qErrResource;
  if (value == nullptr) return qErrParam;
  uei u{};
  u.type = hasSubindex ? ueiTypeByte : ueiTypeVoid;
  u.value.byteValue = subindex;
  qErr err = getUEI(option, &u);
  // A stale stream value still yields a number, and the call returns qErrStreamStale.
  if (err != qErrNone && err != qErrStreamStale) return err;
  bool ok = false;
  uint32_t v = widened(u, &ok);
  if (!ok) return qErrSize;  // a reply without a plain value
  *value = v;
  return err;
}

namespace {
// A typed get: the 32-bit value read by get, narrowed into value (null passes through to get,
// which refuses it after checking the link).
template <typename T, typename Get>
qErr narrowed(T* value, Get get) {
  uint32_t v = 0;
  qErr err = get(value != nullptr ? &v : nullptr);
  // T(v) keeps the low bits: getUEI8 on a reply of 0x1234 stores 0x34. A stale value is stored
  // too.
  if (value != nullptr && (err == qErrNone || err == qErrStreamStale)) *value = T(v);
  return err;
}
}  // namespace

qErr EntityClass::getUEI8(uint8_t option, uint8_t* value) {
  return narrowed(value, [&](uint32_t* v) { return getValue(option, false, 0, v); });
}

qErr EntityClass::getUEI16(uint8_t option, uint16_t* value) {
  return narrowed(value, [&](uint32_t* v) { return getValue(option, false, 0, v); });
}

qErr EntityClass::getUEI32(uint8_t option, uint32_t* value) {
  return narrowed(value, [&](uint32_t* v) { return getValue(option, false, 0, v); });
}

qErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* value) {
  return narrowed(value, [&](uint32_t* v) { return getValue(option, true, subindex, v); });
}

qErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* value) {
  return narrowed(value, [&](uint32_t* v) { return getValue(option, true, subindex, v); });
}

qErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* value) {
  return narrowed(value, [&](uint32_t* v) { return getValue(option, true, subindex, v); });
}

qErr EntityClass::setUEI(uint8_t option, uei* value) { return setRequest(option, false, 0, value); }

qErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* value) {
  return setRequest(option, true, subindex, value);
}

// The request is a copy of value with the address fields overwritten, so value itself is never
// changed.
qErr EntityClass::setRequest(uint8_t option, bool hasSubindex, uint8_t subindex, uei* value) {
  Link* link = pImpl->link();
  if (link == nullptr) return qErrResource;
  if (value == nullptr) return qErrParam;
  const uint8_t address = pImpl->address();
  uei request = *value;
  request.module = address;
  request.command = pImpl->command;
  request.option = uint8_t(option | kUEIOptionSet);
  request.specifier = uint8_t(pImpl->index | kUEISpecifierHost);
  // The subindex form refuses byte strings with qErrParam.
  qErr err = hasSubindex ? link->sendUEI(request, subindex) : link->sendUEI(request);
  if (err != qErrNone) return err;
  uei reply{};
  reply.module = address;
  reply.command = pImpl->command;
  reply.option = uint8_t(option | kUEIOptionSet | kUEIOptionAck);
  reply.specifier = pImpl->index;
  if (!hasSubindex && value->type == ueiTypeBytes) {  // the acknowledgement of a large value may take longer
    // receiveUEI waits 4000 ms instead of 1000 when this length is above 1000, e.g. for a
    // 1500-byte value.
    reply.type = ueiTypeBytes;
    reply.value.bytes.length = value->value.bytes.length;
  }
  err = link->receiveUEI(address, reply.command, reply.option, reply.specifier, &reply);
  if (err != qErrNone) return err;
  // Only the acknowledgement's error status is used; any value it carries is dropped.
  return errorOf(reply);
}

qErr EntityClass::setValue(uint8_t option, bool hasSubindex, uint8_t subindex, ueiType type, uint32_t value) {
  uei u{};
  u.type = type;
  switch (type) {
    // The value is cut to the type: setUEI8-style setValue with 0x1FF sends 0xFF.
    case ueiTypeByte: u.value.byteValue = uint8_t(value); break;
    case ueiTypeShort: u.value.shortValue = uint16_t(value); break;
    default: u.value.intValue = value; break;
  }
  return setRequest(option, hasSubindex, subindex, &u);
}

qErr EntityClass::setUEI8(uint8_t option, uint8_t value) { return setValue(option, false, 0, ueiTypeByte, value); }
qErr EntityClass::setUEI16(uint8_t option, uint16_t value) { return setValue(option, false, 0, ueiTypeShort, value); }
qErr EntityClass::setUEI32(uint8_t option, uint32_t value) { return setValue(option, false, 0, ueiTypeInt, value); }
qErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value) {
  return setValue(option, true, subindex, ueiTypeByte, value);
}
qErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value) {
  return setValue(option, true, subindex, ueiTypeShort, value);
}
qErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value) {
  return setValue(option, true, subindex, ueiTypeInt, value);
}

qErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t size) {
  if (pImpl->link() == nullptr) return qErrResource;
  // Empty data is accepted when size is 0; the limit on the number of chunks is checked in
  // sendUEI.
  if (data == nullptr && size > 0) return qErrParam;
  uei u{};
  u.type = ueiTypeBytes;
  u.value.bytes.data = const_cast<uint8_t*>(data);
  u.value.bytes.length = size;
  return setUEI(option, &u);
}

// A set with no value, whose acknowledgement is awaited like any other set.
qErr EntityClass::callUEI(uint8_t option) {
  uei u{};
  u.type = ueiTypeVoid;
  return setUEI(option, &u);
}

qErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* received) {
  Link* link = pImpl->link();
  if (link == nullptr) return qErrResource;
  if (buffer == nullptr || received == nullptr || capacity == 0) return qErrParam;
  *received = 0;
  const uint8_t address = pImpl->address();
  uei request{};
  request.module = address;
  request.command = pImpl->command;
  request.option = uint8_t(option | kUEIOptionGet);
  request.specifier = uint8_t(pImpl->index | kUEISpecifierHost);
  request.type = ueiTypeVoid;
  qErr err = link->sendUEI(request);
  if (err != qErrNone) return err;

  BytesRead r{};
  r.value.module = address;
  r.value.command = pImpl->command;
  r.value.option = option;
  r.value.specifier = pImpl->index;
  r.value.type = ueiTypeBytes;
  r.value.value.bytes.data = buffer;
  r.value.value.bytes.length = capacity;
  r.value.value.bytes.received = received;
  r.index = pImpl->index;
  // The sequence only grows: after 128 chunks no further chunk can match and the read times out.
  for (;;) {
    // Cleared before each wait, so that a chunk without the more bit ends the loop.
    r.value.value.bytes.more = 0;
    err = link->receiveUEI(address, pImpl->command, option, pImpl->index, &r.value, sUEIBytesFilter);
    if (err != qErrNone) return err;
    // The module's error is returned even when earlier chunks were already copied into buffer.
    if (r.error) return qErr(r.code);
    if (r.overflow) return qErrMemory;
    if (!r.value.value.bytes.more) return qErrNone;
    if (r.value.value.bytes.sequence >= kUEIBytesMaxPackets - 1) return qErrSize;
    ++r.value.value.bytes.sequence;
  }
}

// Turns a byte count into a count of units: 12 bytes with a unit of 4 gives 3, while 10 bytes
// gives qErrMemory and leaves count unchanged.
qErr EntityClass::getUEIBytesCheck(size_t* count, size_t unit) {
  if (count == nullptr || unit == 0) return qErrParam;
  if (*count % unit != 0) return qErrMemory;
  *count /= unit;
  return qErrNone;
}

qErr EntityClass::sendPacket(uint8_t command, uint8_t size, const uint8_t* data) {
  Link* link = pImpl->link();
  if (link == nullptr) return qErrResource;
  return link->sendPacket(pImpl->address(), command, size, data);
}

qErr EntityClass::receivePacket(const uint8_t* match, uint8_t* size, uint8_t* out) {
  Link* link = pImpl->link();
  if (link == nullptr) return qErrResource;
  return link->receivePacket(pImpl->address(), match, size, out);
}

// Nothing is sent: this waits, with receiveUEI's fixed timeout, for a reply that the module sends
// on its own. Anything but an int reply is qErrSize.
qErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t) {
  Link* link = pImpl->link();
  if (link == nullptr) return qErrResource;
  if (value == nullptr) return qErrParam;
  const uint8_t address = pImpl->address();
  uei reply{};
  reply.module = address;
  reply.command = pImpl->command;
  reply.option = option;
  reply.specifier = pImpl->index;
  reply.type = ueiTypeVoid;
  qErr err = link->receiveUEI(address, reply.command, option, pImpl->index, &reply);
  if (err != qErrNone) return err;
  err = errorOf(reply);
  if (err != qErrNone) return err;
  if (reply.type != ueiTypeInt) return qErrSize;
  *value = reply.value.intValue;
  return qErrNone;
}

// Drops the queued replies for this entity and option, e.g. late ones that a following get would
// otherwise take.
qErr EntityClass::drainUEI(uint8_t option) {
  Link* link = pImpl->link();
  if (link == nullptr) return qErrResource;
  return link->dropMatchingUEIPackets(pImpl->address(), pImpl->command, option, pImpl->index);
}

qErr EntityClass::storeOperation(uint8_t option) {
  if (pImpl->link() == nullptr) return qErrResource;
  EntityClass store;
  store.init(pImpl->module, kStoreCommand, 0);
  // The argument holds the command in the high byte and the index in the low byte: command 0x0A,
  // index 3 gives 0x0A03.
  return store.setUEI32(option, uint32_t(pImpl->command) * 256 + pImpl->index);
}

qErr EntityClass::saveEntityToStore() { return storeOperation(kStoreSave); }
qErr EntityClass::loadEntityFromStore() { return storeOperation(kStoreLoad); }
qErr EntityClass::resetEntityToFactoryDefaults() { return storeOperation(kStoreFactory); }

qErr EntityClass::setStreamEnabled(bool enable) {
  Link* link = pImpl->link();
  if (link == nullptr) return qErrResource;
  // One call switches the stream of every option of this entity.
  return link->enableStream(pImpl->address(), pImpl->command, kAny, pImpl->index, enable);
}

qErr EntityClass::registerOptionCallback(uint8_t option, bool enable, StreamCallback callback, void* reference) {
  Link* link = pImpl->link();
  if (link == nullptr) return qErrResource;
  return link->registerStreamCallback(pImpl->address(), pImpl->command, option, pImpl->index, enable,
                                      std::move(callback), reference);
}

qErr EntityClass::getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity, size_t* count) {
  Link* link = pImpl->link();
  if (link == nullptr) return qErrResource;
  // Reports only the entries of this entity, for every option and subindex.
  return link->getStreamStatus(pImpl->address(), pImpl->command, kAny, pImpl->index, kAny, entries, capacity, count);
}

}  // namespace Corvantis
}  // namespace Quorvan
