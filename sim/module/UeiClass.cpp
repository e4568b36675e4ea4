/*
 * Implements the generic UEI request handling the command classes inherit. handle reads the option
 * byte's top two bits as get 0x40 or set 0x80, checks the index against the entity count, looks
 * the option up and dispatches by its ValueKind to get, getSub, getBytes, set, call or setBytes.
 * Plain values travel big-endian in 1, 2 or 4 bytes; bytes values travel in chunks ending in a
 * trailer byte of more bit and 7-bit sequence, sent by sendBytes and gathered by handleSetBytes
 * into runs_ keyed by endpoint, option and index. Failures answer with ueiErrorReply;
 * endpointClosed and restarted drop unfinished runs.
 */
#include "sim/module/UeiClass.h"

#include <algorithm>

namespace modsim {

namespace {
constexpr uint8_t kGet = 0x40;
constexpr uint8_t kSet = 0x80;
constexpr uint8_t kAck = 0xC0;
constexpr size_t kChunk = 24;
}  // namespace

std::vector<uint8_t> ueiErrorReply(uint8_t command, uint8_t option, uint8_t index, uint8_t code) {
  // Error replies set bit 7 of the index byte over the index's low 5 bits.
  return {command, option, uint8_t((index & 0x1F) | 0x80), code};
}

// Adding an option number again replaces the earlier definition.
void UeiClass::addOption(OptionDef def) { options_[def.option] = std::move(def); }

uint8_t UeiClass::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) const {
  if (command != command_) return qErrInvalidEntity;
  // Flags with any low 6 bits, or with both access bits, are parameter errors; flags 0 pass and
  // answer 0 whenever the option exists.
  if ((flags & 0x3F) || (flags & kAck) == kAck) return qErrParam;
  if (index >= entities_) return qErrIndexRange;
  auto it = options_.find(option);
  if (it == options_.end()) return qErrInvalidOption;
  const OptionDef& d = it->second;
  bool canGet = d.get || d.getBytes || d.getSub;
  bool canSet = d.set || d.setBytes || d.call;
  if (flags == kGet) return canGet ? uint8_t(0) : uint8_t(qErrInvalidOption);
  if (flags == kSet) return canSet ? uint8_t(0) : uint8_t(qErrInvalidOption);
  return 0;
}

void UeiClass::handle(const Packet& request, Exchange& ex) {
  const std::vector<uint8_t>& d = request.data;
  if (d.size() < 3) {
    // A short request is answered with index 0 and the option byte as received, or 0 when absent.
    ex.reply(ueiErrorReply(command_, d.size() > 1 ? d[1] : 0, 0, qErrShortCommand));
    return;
  }
  const uint8_t optionByte = d[1];
  const uint8_t option = optionByte & 0x3F;
  const uint8_t index = d[2] & 0x1F;
  const bool isGet = (optionByte & kAck) == kGet;
  const bool isSet = (optionByte & kAck) == kSet;
  // The option byte the host matches the reply on.
  const uint8_t replyOption = isGet ? option : isSet ? uint8_t(option | kAck) : optionByte;
  auto fail = [&](uint8_t code) { ex.reply(ueiErrorReply(command_, replyOption, index, code)); };

  // Both access bits, or neither, answer qErrInvalidOption.
  if (!isGet && !isSet) return fail(qErrInvalidOption);
  if (index >= entities_) return fail(qErrIndexRange);
  auto it = options_.find(option);
  if (it == options_.end()) return fail(qErrInvalidOption);
  const OptionDef& def = it->second;
  // Payload is what follows command, option and index.
  const size_t payload = d.size() - 3;

  if (isGet) {
    if (def.kind == ValueKind::Bytes) {
      if (!def.getBytes) return fail(qErrInvalidOption);
      if (payload != 0) return fail(qErrSize);
      std::vector<uint8_t> value;
      qErr e = def.getBytes(ex, index, value);
      if (e != qErrNone) return fail(uint8_t(e));
      sendBytes(ex, option, index, value);
      return;
    }
    uint32_t v = 0;
    qErr e = qErrNone;
    // getSub takes precedence over get and needs exactly one value byte, the subindex in d[3].
    if (def.getSub) {
      if (payload != 1) return fail(qErrSize);
      e = def.getSub(ex, index, d[3], v);
    } else {
      if (!def.get) return fail(qErrInvalidOption);
      if (payload != 0) return fail(qErrSize);
      e = def.get(ex, index, v);
    }
    if (e != qErrNone) return fail(uint8_t(e));
    // The get reply echoes the bare option, without access bits.
    std::vector<uint8_t> r{command_, option, index};
    switch (def.kind) {
      case ValueKind::U8: r.push_back(uint8_t(v)); break;
      case ValueKind::U16: putU16(r, uint16_t(v)); break;
      case ValueKind::U32: putU32(r, v); break;
      // Kind None adds no value byte, so the reply is three bytes.
      default: break;
    }
    ex.reply(std::move(r));
    return;
  }

  // Set or call.
  if (def.kind == ValueKind::Bytes) {
    if (!def.setBytes) return fail(qErrInvalidOption);
    // Zero payload is refused, since each chunk needs at least its trailer byte.
    if (payload == 0) return fail(qErrSize);
    handleSetBytes(def, request, ex, index);
    return;
  }
  qErr e = qErrNone;
  if (def.kind == ValueKind::None) {
    if (!def.call) return fail(qErrInvalidOption);
    if (payload != 0) return fail(qErrSize);
    e = def.call(ex, index);
  } else {
    if (!def.set) return fail(qErrInvalidOption);
    size_t want = def.kind == ValueKind::U8 ? 1 : def.kind == ValueKind::U16 ? 2 : 4;
    if (payload != want) return fail(qErrSize);
    uint32_t v = 0;
    // Big-endian: a U16 payload 0x01 0x02 gives 0x0102.
    for (size_t i = 0; i < want; ++i) v = (v << 8) | d[3 + i];
    e = def.set(ex, index, v);
  }
  if (e != qErrNone) return fail(uint8_t(e));
  // The acknowledgement carries the option with both access bits set.
  ex.reply({command_, uint8_t(option | kAck), index});
}

void UeiClass::handleSetBytes(const OptionDef& def, const Packet& request, Exchange& ex, uint8_t index) {
  const std::vector<uint8_t>& d = request.data;
  const uint8_t option = def.option;
  const uint8_t trailer = d.back();
  const uint8_t seq = trailer & 0x7F;
  const bool more = (trailer & 0x80) != 0;
  auto key = std::make_tuple(ex.endpoint(), option, index);
  auto fail = [&](uint8_t code) {
    ex.reply(ueiErrorReply(command_, uint8_t(option | kAck), index, code));
  };

  // Sequence 0 starts a new run, discarding any unfinished run with the same key.
  if (seq == 0) runs_[key] = Run{};
  auto it = runs_.find(key);
  // A chunk with a nonzero sequence and no run started gets qErrPacket.
  if (it == runs_.end()) return fail(qErrPacket);  // a chunk without the start of its run
  Run& run = it->second;
  // Once a run has failed its later chunks are ignored, so only one error reply goes out for it.
  if (!run.failed) {
    // Each chunk must carry the next sequence number: 0, 1, 2 and so on.
    if (seq != (run.expected & 0x7F)) {
      run.failed = true;
      fail(qErrPacket);
    } else if (run.data.size() + (d.size() - 4) > def.maxBytes) {
      run.failed = true;
      fail(qErrSize);
    } else {
      run.data.insert(run.data.end(), d.begin() + 3, d.end() - 1);
      ++run.expected;
    }
  }
  // Chunks with the more bit get no reply; only the last chunk is acknowledged or answered with
  // setBytes's error.
  if (more) return;
  // The run is moved out before erase invalidates it.
  Run done = std::move(run);
  runs_.erase(it);
  if (done.failed) return;
  qErr e = def.setBytes(ex, index, done.data);
  if (e != qErrNone) return fail(uint8_t(e));
  ex.reply({command_, uint8_t(option | kAck), index});
}

void UeiClass::sendBytes(Exchange& ex, uint8_t option, uint8_t index, const std::vector<uint8_t>& value) {
  size_t off = 0;
  uint8_t seq = 0;
  do {
    // Chunks hold up to 24 bytes: 50 bytes go as 24, 24 and 2 with trailers 0x80, 0x81 and 0x02;
    // an empty value still sends one chunk with trailer 0.
    size_t n = std::min(kChunk, value.size() - off);
    std::vector<uint8_t> r{command_, option, index};
    r.insert(r.end(), value.begin() + off, value.begin() + off + n);
    off += n;
    r.push_back(uint8_t((off < value.size() ? 0x80 : 0) | (seq & 0x7F)));
    ++seq;
    ex.reply(std::move(r));
  } while (off < value.size());
}

void UeiClass::endpointClosed(int endpoint) {
  // Only runs of the closed endpoint are dropped.
  for (auto it = runs_.begin(); it != runs_.end();)
    it = std::get<0>(it->first) == endpoint ? runs_.erase(it) : std::next(it);
}

void UeiClass::restarted(ModuleState&) { runs_.clear(); }

}  // namespace modsim
