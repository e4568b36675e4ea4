/*
 * Keeps sixteen records and a single transfer, which every connection shares. A request with the
 * first flag starts a read or write of one kind, and later chunks must match that kind and
 * direction. A close request then checks the byte count and, for a write, stores the record.
 */
#include "sim/module/FactoryData.h"

#include <algorithm>

namespace modsim {

namespace {
constexpr uint8_t kFirst = 0x40;
constexpr uint8_t kClose = 0x20;
constexpr uint8_t kWrite = 0x10;
constexpr uint8_t kError = 0x80;
constexpr size_t kChunk = 26;
constexpr size_t kMaxRecord = 1024;
}  // namespace

FactoryData::FactoryData() {
  // Kind 1: a 29-byte calibration record.
  std::vector<uint8_t> r;
  for (uint8_t i = 0; i < 29; ++i) r.push_back(uint8_t(0xC0 + i));
  records_[1] = r;
}

void FactoryData::handle(const Packet& request, Exchange& ex) {
  const std::vector<uint8_t>& d = request.data;
  if (d.size() < 2) return;
  const uint8_t k = d[1];
  const uint8_t kind = k & 0x0F;
  auto fail = [&](uint8_t code) { ex.reply({kCmdFactory, uint8_t(kind | kError), code}); };
  // A close is exactly 0x20 followed by a two-byte count, and it needs a transfer under way.
  if (k == kClose) {
    if (d.size() != 4 || kind_ < 0) return fail(qErrMode);
    size_t count = size_t(d[2]) << 8 | d[3];
    size_t moved = writing_ ? incoming_.size() : position_;
    bool refuse = failClose_ || count != moved;
    failClose_ = false;
    // A refused write leaves the old record in place, and the fault flag is cleared either way.
    if (!refuse && writing_) records_[size_t(kind_)] = incoming_;
    kind_ = -1;
    incoming_.clear();
    if (refuse) return fail(qErrIO);
    ex.reply({kCmdFactory, 0, 0});
    return;
  }
  if (k & kFirst) {
    kind_ = kind;
    writing_ = (k & kWrite) != 0;
    position_ = 0;
    incoming_.clear();
  }
  // With no transfer under way, kind_ is -1 and never matches, so stray chunks get qErrMode.
  if (kind_ != kind || writing_ != ((k & kWrite) != 0)) return fail(qErrMode);
  if (writing_) {
    if (incoming_.size() + (d.size() - 2) > kMaxRecord) return fail(qErrOverrun);
    incoming_.insert(incoming_.end(), d.begin() + 2, d.end());
    ex.reply({kCmdFactory, kind});
    return;
  }
  const std::vector<uint8_t>& rec = records_[kind];
  // The 29-byte record reads as a chunk of 26, then 3, then an empty chunk.
  size_t n = std::min(kChunk, rec.size() - position_);
  std::vector<uint8_t> r{kCmdFactory, kind};
  r.insert(r.end(), rec.begin() + long(position_), rec.begin() + long(position_ + n));
  position_ += n;
  ex.reply(std::move(r));
}

void FactoryData::endpointClosed(int) {
  kind_ = -1;
  incoming_.clear();
}

}  // namespace modsim
