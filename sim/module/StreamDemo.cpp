/*
 * Builds stream sample packets and sends the demo entity's samples for a subscription key.
 * sendDemoSamples splits the key, filters it by command and index with 0xFF matching anything, and
 * for each covered option 1 to 7 queues packets on the exchange: streamSamplePacket for the plain
 * types, two fixed packets for the bytes type 4. The StreamDemo constructor registers options 1 to
 * 3 and 5 to 7 as U32 gets returning the subindex-0 value of demoStreamValue, so a get reads the
 * first value that is streamed.
 */
#include "sim/module/StreamDemo.h"

#include <chrono>

namespace modsim {

namespace {

constexpr uint8_t kAny = 0xFF;
constexpr uint8_t kBytesType = 4;

// Types 1 and 5 carry 1 byte, 2 and 6 carry 2 bytes, and every other type carries 4.
size_t valueBytes(uint8_t type) {
  switch (type) {
    case 1: case 5: return 1;
    case 2: case 6: return 2;
    default: return 4;
  }
}

bool matches(uint8_t want, uint8_t have) { return want == kAny || want == have; }

// Microseconds since bootTime, the timestamp each sample carries.
uint64_t micros(const ModuleState& s) {
  auto d = std::chrono::steady_clock::now() - s.bootTime;
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

}  // namespace

Packet streamSamplePacket(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uint8_t type,
                          uint32_t value, uint8_t subindex, uint64_t timestamp) {
  Packet p;
  p.address = address;
  p.data = {command, uint8_t(option & 0x3F), uint8_t(0x40 | (index & 0x1F)), type};
  if (type >= 5) p.data.push_back(subindex);
  // The 64-bit timestamp goes high word first, each word through putU32.
  putU32(p.data, uint32_t(timestamp >> 32));
  putU32(p.data, uint32_t(timestamp));
  size_t n = valueBytes(type);
  // Most significant byte first, truncated to n bytes: type 2 with 0x2222 appends 0x22 0x22.
  for (size_t i = n; i > 0; --i) p.data.push_back(uint8_t(value >> (8 * (i - 1))));
  p.data.push_back(0);
  return p;
}

uint32_t demoStreamValue(uint8_t type, uint8_t subindex) {
  switch (type) {
    case 1: return 0x11;
    case 2: return 0x2222;
    case 3: return 0x33333333;
    case 5: return 0x50u + subindex;
    case 6: return 0x6000u + subindex;
    case 7: return 0x70000000u + subindex;
    default: return 0;
  }
}

void sendDemoSamples(Exchange& ex, uint32_t key) {
  // Key layout: bits 16 to 23 command, 8 to 15 option, 0 to 7 index; the top byte is not looked at
  // here.
  const uint8_t command = uint8_t(key >> 16), option = uint8_t(key >> 8), index = uint8_t(key);
  if (!matches(command, kCmdStreamDemo) || !matches(index, 0)) return;
  const uint8_t address = ex.state().address;
  for (uint8_t type = 1; type <= 7; ++type) {
    if (!matches(option, type)) continue;
    // One timestamp per type, so both subindex samples of a type carry the same one.
    uint64_t stamp = micros(ex.state());
    if (type == kBytesType) {
      // Two packets of a bytes stream: "AB" with the more bit, then "C" as sequence 1.
      ex.reply({kCmdStreamDemo, type, 0x40, 'A', 'B', 0x80});
      ex.reply({kCmdStreamDemo, type, 0x40, 'C', 'D', 0x01});
      continue;
    }
    // Types 5 to 7 send subindex 0 and 1: type 6 sends 0x6000 and then 0x6001.
    for (uint8_t sub = 0; sub < (type >= 5 ? 2 : 1); ++sub)
      ex.reply(streamSamplePacket(address, kCmdStreamDemo, type, 0, type, demoStreamValue(type, sub), sub, stamp).data);
  }
}

StreamDemo::StreamDemo() : UeiClass(kCmdStreamDemo, 1) {
  // Type 4 gets no option here, so only gets of 1 to 3 and 5 to 7 are offered.
  for (uint8_t type : {1, 2, 3, 5, 6, 7}) {
    OptionDef d;
    d.option = type;
    d.kind = ValueKind::U32;
    d.get = [type](Exchange&, uint8_t, uint32_t& v) {
      v = demoStreamValue(type, 0);
      return qErrNone;
    };
    addOption(d);
  }
}

}  // namespace modsim
