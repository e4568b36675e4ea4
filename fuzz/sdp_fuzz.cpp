// Serial download protocol answers: the status-word parsers and the HID report assembly on
// arbitrary bytes, and the loader's operations against a boot ROM that answers arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

#include "recovery/SDPLoader.h"
#include "recovery/SDPReply.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Hands out the fuzzer's answers: each readData takes the next chunk (a length byte, then the
// bytes); over HID a chunk is a run of reports, each cut to at most 65 bytes and taken as the
// HID transport takes it.
class FuzzedRom : public SDPLoader_Interface {
 public:
  FuzzedRom(bool hid, std::deque<Bytes> chunks) : hid_(hid), chunks_(std::move(chunks)) {}
  bool init() override { return true; }
  ssize_t writeData(const Bytes& packet) override { return ssize_t(packet.size()); }
  ssize_t readData(Bytes& out, unsigned) override {
    if (chunks_.empty()) return 0;
    Bytes chunk = std::move(chunks_.front());
    chunks_.pop_front();
    size_t before = out.size();
    if (!hid_) {
      out.insert(out.end(), chunk.begin(), chunk.end());
    } else {
      for (size_t at = 0; at < chunk.size();) {
        size_t n = std::min<size_t>(65, chunk.size() - at);
        size_t take = sdp::hidReportTake(chunk.data() + at, n);
        if (take > n) std::abort();
        out.insert(out.end(), chunk.begin() + long(at), chunk.begin() + long(at + take));
        at += n;
      }
    }
    return ssize_t(out.size() - before);
  }
  bool getDataFromBuffer(const Bytes& in, unsigned offset, unsigned& value) override {
    uint32_t w = 0;
    bool ok = hid_ ? sdp::hidStatusWord(in, offset, w) : sdp::serialStatusWord(in, offset, w);
    value |= w;
    return ok;
  }

 private:
  bool hid_;
  std::deque<Bytes> chunks_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const unsigned offset = data[1] % 20;
  Bytes rest(data + 2, data + size);

  // Parsers: sizes and offsets decide, never the contents.
  uint32_t v = 0;
  if (sdp::hidStatusWord(rest, offset, v) != (rest.size() == sdp::kHidAnswerSize && offset <= 15)) std::abort();
  v = 0;
  bool serialOk = sdp::serialStatusWord(rest, offset, v);
  if (serialOk != (offset <= 15 && rest.size() >= (offset + 2) * 4u)) std::abort();
  if (serialOk && v != sdp::readLE32(rest.data() + offset + 4)) std::abort();
  sdp::Command cmd;
  if (sdp::decodeCommand(rest.data(), rest.size(), cmd)) {
    Bytes again = sdp::encodeCommand(cmd);
    if (again.size() != sdp::kCommandSize || !std::equal(again.begin(), again.end() - 1, rest.begin())) std::abort();
  }

  // The loader against a ROM that answers the chunks.
  std::deque<Bytes> chunks;
  for (size_t at = 0; at < rest.size();) {
    size_t n = std::min<size_t>(rest[at], rest.size() - at - 1);
    chunks.emplace_back(rest.begin() + long(at + 1), rest.begin() + long(at + 1 + n));
    at += 1 + n;
  }
  SDPLoader loader;
  loader.setLoader(std::make_unique<FuzzedRom>(mode & 1, std::move(chunks)));
  if ((mode & 2) == 0) {
    Bytes image((mode >> 2) * 97u, 0xA5);
    int rc = loader.writeLoader(image, 0x20000000);
    if (rc != 0 && rc != 2 && rc != 3 && rc != 4) std::abort();
  } else {
    uint64_t id = 0;
    int rc = loader.getFingerprint(id);
    if (rc != 0 && rc != 2 && rc != 7) std::abort();
  }
  return 0;
}
