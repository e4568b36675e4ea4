// Byte streams over a serial port: plain, or packetized with COBS and CRC-8 framing.
#pragma once

#include <cstdint>

#include "corvantis/qStream.h"

constexpr uint16_t kSerialStreamCheck = 0xBEEF;
// A write gives up with qErrWrite when the line takes no byte for this long, or when what it
// took has not left the port within its time on the line plus the margin.
constexpr uint32_t kSerialWriteStallMs = 1000;
constexpr uint32_t kSerialDrainMarginMs = 1000;

// Port settings by index: baudIndex 0..7 = 2400, 4800, 9600, 19200, 38400, 57600, 115200,
// 230400 (others hang up); parity 0 none, else even; dataBits 0 = 8, 1 = 7; stopBits 0 = one,
// 1 = two. *stream is cleared first and is the caller's on success. Bad arguments or no memory
// give qErrResource; a port that cannot be opened gives qErrNotFound, qErrPermission or qErrIO.
// Deleting the stream restores the port's previous settings. The port is used in non-blocking
// mode: reads return at once (after a short wait for data), writes are bounded as above.
qErr qStream_CreateSerial(const char* portName, uint32_t baudIndex, uint32_t parity,
                          uint32_t dataBits, uint32_t stopBits, qStream** stream);
qErr qStream_CreateSerial_Packetized(const char* portName, uint32_t baudIndex, uint32_t parity,
                                     uint32_t dataBits, uint32_t stopBits, qStream** stream);
