// Transport under the serial download protocol: one connection to an i.MX boot ROM.
#pragma once

#include <cstdint>
#include <sys/types.h>
#include <vector>

class SDPLoader_Interface {
 public:
  virtual ~SDPLoader_Interface() = default;
  // Opens the connection.
  virtual bool init() = 0;
  // Sends one packet (its first byte is the report number); the bytes sent, or < 0 on failure.
  virtual ssize_t writeData(const std::vector<uint8_t>& packet) = 0;
  // Appends what the ROM sends within timeoutMs to out; the number of bytes appended.
  virtual ssize_t readData(std::vector<uint8_t>& out, unsigned timeoutMs) = 0;
  // ORs the 32-bit status word of an answer into value; false when the answer has none.
  virtual bool getDataFromBuffer(const std::vector<uint8_t>& in, unsigned offset, unsigned& value) = 0;
};
