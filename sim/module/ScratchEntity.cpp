/*
 * Serves the scratch entity as a UeiClass with one entity: a bytes option and a u32 option, each
 * backed by a member the option's getter and setter read and replace. handle intercepts only the
 * gets of the gap and endless runs and sends hand-built chunk replies; every other request goes to
 * UeiClass. A restart clears both values after the base class's restart.
 */
#include "sim/module/ScratchEntity.h"

namespace modsim {

namespace {
constexpr size_t kChunk = 24;
constexpr int kEndlessChunks = 130;

std::vector<uint8_t> chunk(uint8_t option, uint8_t index, uint8_t fill, size_t n, uint8_t trailer) {
  // The reply is command, option, index, n fill bytes and the trailer: 28 bytes for a 24-byte
  // chunk.
  std::vector<uint8_t> r(n + 4, fill);
  r[0] = kCmdScratch;
  r[1] = option;
  r[2] = index;
  r.back() = trailer;
  return r;
}
}  // namespace

ScratchEntity::ScratchEntity() : UeiClass(kCmdScratch, 1) {
  OptionDef bytes;
  bytes.option = kScratchBytes;
  bytes.kind = ValueKind::Bytes;
  bytes.maxBytes = kScratchMaxBytes;
  bytes.getBytes = [this](Exchange&, uint8_t, std::vector<uint8_t>& v) {
    v = bytes_;
    return qErrNone;
  };
  bytes.setBytes = [this](Exchange&, uint8_t, const std::vector<uint8_t>& v) {
    bytes_ = v;
    return qErrNone;
  };
  addOption(bytes);
  OptionDef word;
  word.option = kScratchWord;
  word.kind = ValueKind::U32;
  word.get = [this](Exchange&, uint8_t, uint32_t& v) {
    v = word_;
    return qErrNone;
  };
  word.set = [this](Exchange&, uint8_t, uint32_t v) {
    word_ = v;
    return qErrNone;
  };
  addOption(word);
}

void ScratchEntity::handle(const Packet& request, Exchange& ex) {
  const std::vector<uint8_t>& d = request.data;
  // Only a 3-byte request whose second byte is 0x40 with option 2 or 3 is intercepted.
  const bool faultyGet = d.size() == 3 && (d[1] == (0x40 | kScratchGapRun) || d[1] == (0x40 | kScratchEndlessRun));
  if (!faultyGet) return UeiClass::handle(request, ex);
  const uint8_t option = d[1] & 0x3F;
  const uint8_t index = d[2] & 0x1F;
  if (option == kScratchGapRun) {
    ex.reply(chunk(option, index, 0xA1, kChunk, 0x80));
    ex.reply(chunk(option, index, 0xA3, kChunk, 0x02));
    return;
  }
  // The trailer's low seven bits wrap, so chunk 128 carries 0x80 again, the same trailer as chunk
  // 0.
  for (int n = 0; n < kEndlessChunks; ++n) ex.reply(chunk(option, index, uint8_t(n), kChunk, uint8_t(0x80 | (n & 0x7F))));
}

void ScratchEntity::restarted(ModuleState& state) {
  UeiClass::restarted(state);
  bytes_.clear();
  word_ = 0;
}

}  // namespace modsim
