/*
 * Keeps the set of 32-bit stream subscription keys and answers stream control requests (command
 * 93) against it. A set of option 1 inserts the key and a set of option 2 erases it; a get of
 * option 1 with no value reports one status byte. The option byte, index and reply option are
 * decoded as in the UEI base class, and every rejection is an error reply carrying that reply
 * option. An enable is acknowledged first and then followed by any demo samples the key covers;
 * restarted empties the set.
 */
#include "sim/module/StreamControl.h"

#include "sim/module/StreamDemo.h"
#include "sim/module/UeiClass.h"

namespace modsim {

namespace {
constexpr uint8_t kEnable = 1;
constexpr uint8_t kDisable = 2;
constexpr uint8_t kGet = 0x40;
constexpr uint8_t kSet = 0x80;
}  // namespace

uint8_t StreamControl::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) const {
  if (command != kCmdStreamControl) return qErrInvalidEntity;
  if (index != 0) return qErrIndexRange;
  // Option 1 is advertised for any flags, option 2 for any flags except exactly the get bits:
  // option 2 with flags 0x40 gives qErrInvalidOption.
  if (option == kEnable) return 0;
  if (option == kDisable && flags != kGet) return 0;
  return qErrInvalidOption;
}

void StreamControl::handle(const Packet& request, Exchange& ex) {
  const std::vector<uint8_t>& d = request.data;
  const uint8_t optionByte = d.size() > 1 ? d[1] : 0;
  const uint8_t option = optionByte & 0x3F;
  const uint8_t index = d.size() > 2 ? uint8_t(d[2] & 0x1F) : 0;
  const bool isGet = (optionByte & 0xC0) == kGet;
  const bool isSet = (optionByte & 0xC0) == kSet;
  const uint8_t replyOption = isGet ? option : isSet ? uint8_t(option | 0xC0) : optionByte;
  auto fail = [&](uint8_t code) { ex.reply(ueiErrorReply(kCmdStreamControl, replyOption, index, code)); };
  if (d.size() < 3) return fail(qErrShortCommand);
  if (index != 0) return fail(qErrIndexRange);
  // The status get must be exactly command, option and index; its byte is 1 as soon as one key is
  // held, 0 when the set is empty.
  if (isGet && option == kEnable && d.size() == 3) {
    ex.reply({kCmdStreamControl, option, index, uint8_t(keys_.empty() ? 0 : 1)});
    return;
  }
  if (!isSet || (option != kEnable && option != kDisable)) return fail(qErrInvalidOption);
  // A set must be command, option, index and the 4-byte key, 7 bytes in all.
  if (d.size() != 7) return fail(qErrSize);
  const uint32_t key = getU32(&d[3]);
  if (option == kEnable) {
    // Subscribing an existing key or unsubscribing an absent one leaves the set unchanged and is
    // still acknowledged.
    keys_.insert(key);
  } else {
    keys_.erase(key);
  }
  ex.reply({kCmdStreamControl, replyOption, index});
  // The acknowledgement is queued before the samples, so the host sees it first.
  if (option == kEnable) sendDemoSamples(ex, key);
}

}  // namespace modsim
