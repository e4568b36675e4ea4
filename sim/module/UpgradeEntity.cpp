/*
 * Simulates the firmware upgrade command class. Requests whose option byte has no access bits walk
 * a loader protocol: init enters loader mode, load restarts the module into the running loader,
 * prepare sets a write address and clears the pending buffer, data packets or the UEI bytes option
 * append to pending_ and to a running byte sum, sum reports and clears that sum, write moves the
 * last pending bytes into the flash record, and reboot leaves the loader and takes the version
 * from the flashed image. The public record counts each step, and faults injects hangs, silences,
 * restarts and wrong counts and sums.
 */
#include "sim/module/UpgradeEntity.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/module/ModuleCore.h"
#include "sim/module/SystemEntity.h"

namespace modsim {

namespace {

enum : uint8_t { kInit = 0, kData = 1, kLoad = 2, kPrepare = 3, kSum = 4, kWrite = 5, kReboot = 6, kStatus = 7 };
constexpr size_t kMaxDataBytes = 26;
constexpr size_t kInfoSize = 64;
constexpr uint32_t kVanishMs = 60000;

// Status codes of the module's status replies.
constexpr uint8_t kStatusOk = 0;
constexpr uint8_t kStatusNotInLoader = 1;
constexpr uint8_t kStatusBadRequest = 2;
constexpr uint8_t kStatusNotRunning = 3;

// Takes 16 bytes from offset and cuts at the first space, so offset + 16 bytes must be readable.
std::string field(const uint8_t* info, size_t offset) {
  std::string f(reinterpret_cast<const char*>(info) + offset, 16);
  size_t end = f.find(' ');
  return end == std::string::npos ? f : f.substr(0, end);
}

// Version and build from an info record; false when it does not read as one.
bool parseInfo(const uint8_t* info, uint32_t& version, uint32_t& build) {
  // Build at offset 0 and version at offset 16; the build must be all digits.
  std::string b = field(info, 0), v = field(info, 16);
  if (b.empty() || b.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned major = 0, minor = 0, patch = 0;
  // The version needs three numbers of at most 255: "1.2.3" passes, "1.2" and "1.256.0" fail; text
  // after the third number is not checked.
  if (std::sscanf(v.c_str(), "%u.%u.%u", &major, &minor, &patch) != 3 || major > 255 || minor > 255 || patch > 255)
    return false;
  build = uint32_t(std::strtoul(b.c_str(), nullptr, 10));
  version = packVersion(uint8_t(major), uint8_t(minor), uint8_t(patch));
  return true;
}

}  // namespace

std::vector<uint8_t> imageInfoRecord(const std::string& build, const std::string& version, const std::string& serial,
                                     const std::string& model) {
  // The record is the tag followed by four 16-byte fields, each cut or padded with spaces: "abc"
  // becomes abc plus 13 spaces.
  std::vector<uint8_t> r(kImageInfoTag, kImageInfoTag + std::strlen(kImageInfoTag));
  for (const std::string* f : {&build, &version, &serial, &model}) {
    std::string text = f->substr(0, 16);
    text.resize(16, ' ');
    r.insert(r.end(), text.begin(), text.end());
  }
  return r;
}

std::vector<uint8_t> UpgradeRecord::read(uint32_t address, size_t length) const {
  // Unwritten bytes read 0xFF and overlapping regions are copied in; 64-bit bounds keep sums past
  // 2^32 from wrapping. A 4-byte region at 0x100 read at 0x102 for 4 gives its last two bytes,
  // then 0xFF 0xFF.
  std::vector<uint8_t> out(length, 0xFF);
  for (const auto& [start, bytes] : flash) {
    uint64_t end = uint64_t(start) + bytes.size();
    uint64_t from = std::max<uint64_t>(start, address), to = std::min<uint64_t>(end, uint64_t(address) + length);
    for (uint64_t a = from; a < to; ++a) out[a - address] = bytes[a - start];
  }
  return out;
}

UpgradeEntity::UpgradeEntity() : UeiClass(kCmdUpgrade, 1) {
  OptionDef d;
  d.option = kUpgradeDataUeiOption;
  d.kind = ValueKind::Bytes;
  d.maxBytes = kMaxUpgradePending;
  // The bytes path needs loader mode and room in pending_; maxBytes alone limits only one run.
  d.setBytes = [this](Exchange&, uint8_t, const std::vector<uint8_t>& v) {
    if (!record.loaderMode) return qErrMode;
    if (pending_.size() + v.size() > kMaxUpgradePending) return qErrSize;
    accept(v.data(), v.size());
    ++record.ueiTransfers;
    return qErrNone;
  };
  addOption(d);
}

void UpgradeEntity::accept(const uint8_t* data, size_t n) {
  // The sum is a plain 32-bit sum of the bytes, wrapping on overflow.
  for (size_t i = 0; i < n; ++i) sum_ += data[i];
  pending_.insert(pending_.end(), data, data + n);
  // loaderBytes counts only blocks prepared before the loader was running.
  if (loaderBlock_) record.loaderBytes += uint32_t(n);
}

void UpgradeEntity::handle(const Packet& request, Exchange& ex) {
  const std::vector<uint8_t>& d = request.data;
  // Requests too short to carry an option, and every request while hung, get no reply; hung lasts
  // until restarted.
  if (d.size() < 2) return;
  if (hung_) return;
  // Any access bit routes the request to the UEI base, which serves only the bytes transfer
  // option.
  if (d[1] & 0xC0) {  // a UEI request: the bytes transfer option
    UeiClass::handle(request, ex);
    return;
  }
  auto statusReply = [&](uint8_t code, std::vector<uint8_t> tail = {}) {
    std::vector<uint8_t> r{kCmdUpgrade, kStatus, code};
    r.insert(r.end(), tail.begin(), tail.end());
    ex.reply(std::move(r));
  };
  switch (d[1]) {
    case kInit: {
      ++record.inits;
      // Init enters loader mode without a running loader and replies with the load base address.
      record.loaderMode = true;
      record.loaderRunning = false;
      pending_.clear();
      sum_ = 0;
      dataSinceInit_ = 0;
      sumsSinceInit_ = 0;
      std::vector<uint8_t> r{kCmdUpgrade, kInit};
      putU32(r, kDefaultLoadBase);
      ex.reply(std::move(r));
      return;
    }
    case kPrepare: {
      if (!record.loaderMode) return statusReply(kStatusNotInLoader, {0, 0});
      // Prepare needs exactly 7 bytes and d[2] at most 7; the reply carries the block size high
      // byte first.
      if (d.size() != 7 || d[2] > 7) return statusReply(kStatusBadRequest, {0, 0});
      ++record.prepares;
      // Blocks prepared before load are counted as loader bytes.
      loaderBlock_ = !record.loaderRunning;
      writeAddress_ = getU32(&d[3]);
      pending_.clear();
      sum_ = 0;
      return statusReply(kStatusOk, {uint8_t(faults.blockSize >> 8), uint8_t(faults.blockSize)});
    }
    case kData: {
      const size_t n = d.size() - 2;
      // Invalid data packets are answered with an accepted count of 0.
      if (!record.loaderMode || n == 0 || n > kMaxDataBytes) {
        ex.reply({kCmdUpgrade, kData, 0});
        return;
      }
      ++dataSinceInit_;
      // The hang fires at the hangOnData-th data packet since init and silences everything after
      // it.
      if (faults.hangOnData != 0 && dataSinceInit_ >= faults.hangOnData) {
        hung_ = true;
        ++record.dataRefused;
        return;
      }
      // Vanishing happens only at exactly that packet, keeping the link down for 60 s.
      if (faults.vanishOnData != 0 && dataSinceInit_ == faults.vanishOnData) {
        ++record.dataRefused;
        ex.restart(kVanishMs);
        return;
      }
      // Exactly this packet is dropped without any reply.
      if (faults.silentOnData != 0 && dataSinceInit_ == faults.silentOnData) {
        ++record.dataRefused;
        return;
      }
      // The next wrongDataCounts data packets are refused and answered with one byte less than
      // they carried.
      if (faults.wrongDataCounts > 0) {
        --faults.wrongDataCounts;
        ++record.dataRefused;
        ex.reply({kCmdUpgrade, kData, uint8_t(n - 1)});
        return;
      }
      if (pending_.size() + n > kMaxUpgradePending) {
        ex.reply({kCmdUpgrade, kData, 0});
        return;
      }
      accept(&d[2], n);
      ++record.dataPackets;
      if (loaderBlock_) ++record.loaderDataPackets;
      // The reply echoes the number of bytes accepted.
      ex.reply({kCmdUpgrade, kData, uint8_t(n)});
      return;
    }
    case kSum: {
      ++record.sums;
      uint32_t reported = sum_;
      // The counter advances only while wrongSums remains; with wrongSums 1 and wrongSumFrom 2 the
      // first sum is right and the second has bit 16 flipped.
      if (faults.wrongSums > 0 && ++sumsSinceInit_ >= faults.wrongSumFrom) {
        --faults.wrongSums;
        reported ^= 0x00010000;
      }
      // The sum restarts after every report, even outside loader mode.
      sum_ = 0;
      std::vector<uint8_t> tail;
      putU32(tail, reported);
      // Outside loader mode the status is kStatusNotInLoader, yet the sum is still sent.
      return statusReply(record.loaderMode ? kStatusOk : kStatusNotInLoader, tail);
    }
    case kWrite: {
      if (!record.loaderRunning) return statusReply(kStatusNotRunning);
      if (d.size() != 4) return statusReply(kStatusBadRequest);
      // Count is big-endian; the last count pending bytes are written and the rest are discarded.
      const size_t count = size_t(d[2]) << 8 | d[3];
      if (count == 0 || count > pending_.size()) return statusReply(kStatusBadRequest);
      std::vector<uint8_t> bytes(pending_.end() - count, pending_.end());
      pending_.clear();
      // Merge with a region that ends where this write starts.
      auto it = std::find_if(record.flash.begin(), record.flash.end(), [&](const auto& r) {
        // A write is appended to a region ending exactly at the write address; otherwise it starts
        // its own region at that address.
        return uint64_t(r.first) + r.second.size() == writeAddress_;
      });
      if (it != record.flash.end()) {
        it->second.insert(it->second.end(), bytes.begin(), bytes.end());
      } else {
        record.flash[writeAddress_] = std::move(bytes);
      }
      // The next write continues right after this one.
      writeAddress_ += uint32_t(count);
      record.writeSizes.push_back(uint32_t(count));
      return statusReply(kStatusOk);
    }
    case kLoad: {
      ++record.loads;
      // Outside loader mode a load is only counted, with no reply.
      if (!record.loaderMode) return;
      record.loaderRunning = true;
      ex.state().inLoader = true;
      pending_.clear();
      sum_ = 0;
      // With restartOnLoad the reply is held back until synced after the restart.
      if (faults.restartOnLoad) {
        announceLoad_ = true;
      } else {
        ex.reply({kCmdUpgrade, kLoad});
      }
      ex.restart(kRestartDownMs + faults.returnLateMs);
      return;
    }
    case kReboot:
      reboot(ex);
      return;
    default:
      return;
  }
}

void UpgradeEntity::reboot(Exchange& ex) {
  ++record.reboots;
  // Outside a running loader reboot is only counted.
  if (!record.loaderRunning) return;
  record.loaderMode = false;
  record.loaderRunning = false;
  ex.state().inLoader = false;
  pending_.clear();
  // keepLinkAtReboot skips the restart, but the loader is still left.
  if (!faults.keepLinkAtReboot) ex.restart(kRestartDownMs + faults.returnLateMs);
  if (faults.keepOldFirmware) return;
  // The new firmware names itself in its image.
  const size_t tagLength = std::strlen(kImageInfoTag);
  for (const auto& [start, bytes] : record.flash) {
    auto at = std::search(bytes.begin(), bytes.end(), kImageInfoTag, kImageInfoTag + tagLength);
    // The tag must be followed by at least kInfoSize bytes; the first region whose record parses
    // sets version and build.
    if (at == bytes.end() || size_t(bytes.end() - at) < tagLength + kInfoSize) continue;
    uint32_t version = 0, build = 0;
    if (parseInfo(&*(at + tagLength), version, build)) {
      ex.state().version = version;
      ex.state().build = build;
      break;
    }
  }
}

void UpgradeEntity::restarted(ModuleState& state) {
  UeiClass::restarted(state);
  // A restart clears the hang, pending bytes and sum; the record's loader flags are kept.
  hung_ = false;
  pending_.clear();
  sum_ = 0;
}

void UpgradeEntity::synced(Exchange& ex) {
  // The load reply goes out once, after the link is synced again.
  if (!announceLoad_) return;
  announceLoad_ = false;
  ex.reply({kCmdUpgrade, kLoad});
}

// The class registered for kCmdUpgrade is taken as an UpgradeEntity.
UpgradeEntity& upgradeOf(ModuleCore& core) { return *static_cast<UpgradeEntity*>(core.find(kCmdUpgrade)); }

}  // namespace modsim
