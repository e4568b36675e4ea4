// Host side of the i.MX boot ROM's serial download protocol: writes images into the
// processor's memory, starts them and reads registers, over an SDPLoader_Interface transport.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "recovery/SDPLoader_Interface.h"

class SDPLoader {
 public:
  // Results of writeLoader and getFingerprint.
  enum Result : int {
    kOk = 0,
    kNoTransport = 1,
    kNoAnswer = 2,
    kTransferAborted = 3,
    kNotCompleted = 4,
    kWriteFailed = 5,  // the transport gave up sending a packet
    kInitFailed = 6,
    kNoValue = 7,
  };

  SDPLoader();
  ~SDPLoader();
  SDPLoader(const SDPLoader&) = delete;
  SDPLoader& operator=(const SDPLoader&) = delete;

  // Takes the transport; false for null or when one is already set (the one given is released,
  // the one set stays).
  bool setLoader(std::unique_ptr<SDPLoader_Interface> transport);
  // 1 without a transport, 0 when it opened, 6 when it did not.
  int init();
  // Writes image at address: 0, or 2 (no answer to the status probe), 3 (the ROM answered
  // during the transfer), 4 (final status not "completed"), 5 (a packet could not be sent).
  int writeLoader(std::vector<uint8_t> image, unsigned address);
  // Jumps to address and reads the answer for 100 ms.
  void startLoader(unsigned address);
  // The processor's unique id from its two fuse words (first word low); id must be 0 before.
  int getFingerprint(uint64_t& id);

 private:
  static void _fillCommand(std::vector<uint8_t>& packet);
  static void _createStatusPacket(std::vector<uint8_t>& packet);
  static void _createWriteFilePacket(std::vector<uint8_t>& packet, unsigned address, unsigned size);
  static void _createJumpPacket(std::vector<uint8_t>& packet, unsigned address);
  static void _create4ByteReadRegisterPacket(std::vector<uint8_t>& packet, unsigned address);
  bool _expectResponse(const std::vector<uint8_t>& answer);
  bool _expectSuccess(const std::vector<uint8_t>& answer);
  static void _printBuffer(const std::vector<uint8_t>& bytes);
  bool _isConnectionAlive();
  int _readRegister(unsigned address, uint32_t& value);

  std::unique_ptr<SDPLoader_Interface> transport_;
};
