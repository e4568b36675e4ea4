// The sharing server's broker on arbitrary client frames and sync-channel messages: it never
// forwards anything but well-formed packets (route control never), keeps its lists within
// their bounds, and sends answers only to clients that sent something.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "device/server/qServerBroker.h"
#include "device/server/qServerSyncChannel.h"

namespace {

class Checker : public BrokerOutput {
 public:
  bool toSync(uint32_t number, bool, const uint8_t* wire, size_t n) override {
    if (full) return false;
    if (n < 2 || n != static_cast<size_t>(wire[1]) + 2 || wire[1] > 28 || wire[0] == 0) std::abort();
    if (wire[0] == 0xAF && wire[1] == 1) std::abort();
    numbers.push_back(number);
    return true;
  }
  BrokerSend toClient(const std::string& identity, const uint8_t*, size_t) override {
    if (senders.count(identity) == 0) std::abort();
    return identity == "gone" ? BrokerSend::Gone : BrokerSend::Sent;
  }
  std::vector<uint32_t> numbers;
  std::set<std::string> senders;
  bool full = false;
};

// Reads the next n bytes of the input; fewer at its end.
struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t byte() { return at < size ? data[at++] : 0; }
  std::vector<uint8_t> bytes(size_t n) {
    n = std::min(n, size - at);
    std::vector<uint8_t> out(data + at, data + at + n);
    at += n;
    return out;
  }
  bool more() const { return at < size; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kIds[] = {"a", "b", "c", "gone"};
  Checker out;
  qServerBroker broker(out);
  Input in{data, size};
  while (in.more()) {
    const uint8_t op = in.byte();
    switch (op & 7) {
      case 0:
      case 1:
      case 2: {  // a client frame
        const std::string id = kIds[(op >> 3) & 3];
        out.senders.insert(id);
        std::vector<uint8_t> frame = in.bytes(in.byte());
        broker.clientFrame(id, frame.data(), frame.size());
        break;
      }
      case 3: {  // an outcome for one of the packets sent to the sync thread
        uint32_t number = out.numbers.empty() ? in.byte() : out.numbers[in.byte() % out.numbers.size()];
        uint8_t header[kSyncHeaderSize];
        sSyncHeaderWrite(SyncHeader{number, static_cast<uint8_t>((op >> 3) & 1)}, header);
        std::vector<uint8_t> payload = in.bytes(in.byte() % 40);
        broker.syncMessage(header, sizeof header, payload.data(), payload.size());
        break;
      }
      case 4: {  // any sync-channel message
        std::vector<uint8_t> header = in.bytes(in.byte() % 8);
        std::vector<uint8_t> payload = in.bytes(in.byte());
        broker.syncMessage(header.data(), header.size(), payload.data(), payload.size());
        break;
      }
      case 5: {
        std::vector<uint8_t> batch = in.bytes(in.byte());
        broker.streamFrame(batch.data(), batch.size());
        break;
      }
      case 6:
        broker.flush();
        break;
      default:
        out.full = !out.full;
        break;
    }
    if (broker.pendingCount() > kBrokerMaxPending || broker.poolCount() > kBrokerMaxPools ||
        broker.streamClientCount() > kBrokerMaxStreamClients)
      std::abort();
  }
  return 0;
}
