// Serial download protocol over a serial line (115200 8N1, raw): the bare 16-byte commands and
// data go out without report numbers; answers are 8 raw bytes.
#pragma once

#include <memory>

#include "recovery/SDPLoader_Interface.h"

struct PrivateSerial_SDPLoader;

class Serial_SDPLoader : public SDPLoader_Interface {
 public:
  static constexpr unsigned kBaudRate = 115200;
  static constexpr unsigned kDefaultSettleMs = 1000;  // after configuring the line
  // A write that accepts nothing for this long gives up.
  static constexpr unsigned kWriteStallMs = 2000;
  // Most bytes one readData collects.
  static constexpr size_t kMaxAnswerBytes = 4096;

  // path must outlive the object.
  explicit Serial_SDPLoader(const char* path, unsigned settleMs = kDefaultSettleMs);
  ~Serial_SDPLoader() override;
  Serial_SDPLoader(const Serial_SDPLoader&) = delete;
  Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

  bool init() override;
  // Writes the packet without its report number; -1 when the line accepts nothing for
  // kWriteStallMs or fails.
  ssize_t writeData(const std::vector<uint8_t>& packet) override;
  // timeoutMs 0: what has arrived. Otherwise waits for the answer: up to timeoutMs after the
  // bytes written so far could have crossed the line, then reads until the line falls quiet.
  ssize_t readData(std::vector<uint8_t>& out, unsigned timeoutMs) override;
  bool getDataFromBuffer(const std::vector<uint8_t>& in, unsigned offset, unsigned& value) override;

 private:
  std::unique_ptr<PrivateSerial_SDPLoader> d_;
};
