// Stream samples of every type: a demo entity (command 61) whose option n streams samples of
// stream type n. A subscription (stream control, command 93) that covers demo options (wildcards
// 0xFF included) is answered with their samples right after its acknowledgement: types 1 to 3
// one sample each, 5 to 7 one per subindex 0 and 1, type 4 a bytes stream of two packets.
#pragma once

#include "sim/module/UeiClass.h"

namespace modsim {

constexpr uint8_t kCmdStreamDemo = 61;

// One stream packet: command, option, specifier 0x40 | index, type, [subindex,] 64-bit
// timestamp, value (1, 2 or 4 bytes by type), trailer 0.
Packet streamSamplePacket(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uint8_t type,
                          uint32_t value, uint8_t subindex, uint64_t timestamp);
// Sample value the demo entity sends for a type and subindex.
uint32_t demoStreamValue(uint8_t type, uint8_t subindex);

// Sends the demo samples a subscription to key (module, command, option, index) covers.
void sendDemoSamples(Exchange& ex, uint32_t key);

// The demo entity itself answers gets of its options with the same values.
class StreamDemo : public UeiClass {
 public:
  StreamDemo();
};

}  // namespace modsim
