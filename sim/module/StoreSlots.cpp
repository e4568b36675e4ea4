/*
 * Serves command 4 requests over a fixed table of slot contents. Subcommands 1 to 4 name a store
 * and slot (1 capacity, 2 current size, 3 open for reading, 4 open for writing); 6 to 8 act on a
 * handle returned by an open (read, write, close). A write handle collects its bytes and replaces
 * the slot only when closed, so closing the connection, which drops every handle, discards
 * unclosed writes. Errors reply with the subcommand ORed with 0x80 and a code.
 */
#include "sim/module/StoreSlots.h"

namespace modsim {

namespace {
constexpr uint8_t kError = 0x80;
constexpr size_t kReadChunk = 25;
constexpr size_t kMaxHandles = 8;
}  // namespace

size_t StoreSlots::capacity(uint8_t store, uint8_t slot) { return store == 1 && slot == 3 ? 32 : 256; }

std::vector<uint8_t> StoreSlots::slot(uint8_t store, uint8_t slot) const {
  if (store >= kStores || slot >= kSlots) return {};
  return slots_[store][slot];
}

void StoreSlots::setSlot(uint8_t store, uint8_t slot, std::vector<uint8_t> data) {
  if (store < kStores && slot < kSlots) slots_[store][slot] = std::move(data);
}

void StoreSlots::handle(const Packet& request, Exchange& ex) {
  const std::vector<uint8_t>& d = request.data;
  if (d.size() < 3) return;
  const uint8_t sub = d[1];
  // slotError reads d[3], so it is called only after the 4-byte check below.
  auto slotError = [&](uint8_t code) { ex.reply({kCmdStoreSlots, uint8_t(sub | kError), d[2], d[3], code}); };
  auto handleError = [&](uint8_t code) { ex.reply({kCmdStoreSlots, uint8_t(sub | kError), d[2], code}); };
  if (sub >= 1 && sub <= 4) {
    if (d.size() != 4) return;
    const uint8_t store = d[2], slot = d[3];
    if (store >= kStores || slot >= kSlots) return slotError(qErrIndexRange);
    if (sub == 1 || sub == 2) {
      size_t v = sub == 1 ? capacity(store, slot) : slots_[store][slot].size();
      // The value goes out big-endian: a capacity of 256 is 01 00.
      ex.reply({kCmdStoreSlots, sub, store, slot, uint8_t(v >> 8), uint8_t(v)});
      return;
    }
    if (handles_.size() >= kMaxHandles) return slotError(qErrResource);
    uint8_t h = nextHandle_;
    // Handle numbers run 1 to 200 and wrap to 1, never 0.
    nextHandle_ = uint8_t(nextHandle_ % 200 + 1);
    handles_[h] = Handle{store, slot, sub == 4, 0, {}};
    ex.reply({kCmdStoreSlots, sub, store, slot, h});
    return;
  }
  auto it = handles_.find(d[2]);
  // Subcommand 5, 0 and anything above 8 get no reply.
  if (sub < 6 || sub > 8) return;
  if (it == handles_.end()) return handleError(qErrNotFound);
  Handle& h = it->second;
  if (sub == 6) {  // read
    if (h.write) return handleError(qErrMode);
    const std::vector<uint8_t>& src = slots_[h.store][h.slot];
    std::vector<uint8_t> r{kCmdStoreSlots, 6, d[2]};
    // The countdown moves on every read request; the one reaching zero gets an empty reply and the
    // position stays, so the next read returns those bytes. With 2, the second read is the empty
    // one.
    if (faults_.emptyReadReply > 0 && --faults_.emptyReadReply == 0) return ex.reply(r);
    // A 60-byte slot reads as 25, 25 and 10 bytes, then an EOF error.
    size_t n = std::min(kReadChunk, src.size() - h.position);
    if (n == 0) return handleError(qErrEOF);
    r.insert(r.end(), src.begin() + long(h.position), src.begin() + long(h.position + n));
    h.position += n;
    ex.reply(std::move(r));
    return;
  }
  if (sub == 7) {  // write
    if (!h.write) return handleError(qErrMode);
    // Each write carries 1 to 25 data bytes.
    if (d.size() < 4 || d.size() > 28) return handleError(qErrSize);
    if (h.data.size() + (d.size() - 3) > capacity(h.store, h.slot)) return handleError(qErrOverrun);
    uint8_t sum = 0;
    // The checksum is the 8-bit sum of the data bytes: 10 20 gives 30.
    for (size_t i = 3; i < d.size(); ++i) sum = uint8_t(sum + d[i]);
    h.data.insert(h.data.end(), d.begin() + 3, d.end());
    // The bytes are kept even when the checksum is spoiled.
    if (faults_.badChecksumOnWrite > 0 && --faults_.badChecksumOnWrite == 0) sum = uint8_t(sum ^ 0x5A);
    ex.reply({kCmdStoreSlots, 7, d[2], sum});
    return;
  }
  // close: a write takes effect
  if (h.write) slots_[h.store][h.slot] = h.data;
  handles_.erase(it);
  ex.reply({kCmdStoreSlots, 8, d[2], 0});
}

// Handles carry no endpoint, so the close of any connection drops them all.
void StoreSlots::endpointClosed(int) { handles_.clear(); }

}  // namespace modsim
