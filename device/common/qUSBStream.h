// Byte stream to one Corvantis module on USB, chosen by its serial number: through the kernel
// driver's node "/dev/corvantis.%08X" when it exists, else through libusb.
#pragma once

#include <cstdint>

#include "corvantis/qErr.h"
#include "corvantis/qStream.h"

struct cvusb;

// Stream record behind a USB stream (the stream's ref).
struct qUSBStreamRecord {
  uint32_t serialNumber;
  cvusb* device;   // owned
  uint16_t check;  // 0xDEAD while valid
};

constexpr uint16_t kUSBStreamCheck = 0xDEAD;

// Opens the module and makes its stream. *stream is cleared first and set only on success; the
// caller owns it and frees it with qStream_Destroy, which closes the device.
// qErrParam (serial number 0, no stream pointer), qErrMemory, qErrResource (no device record),
// or the open's code (qErrNotFound, qErrBusy, qErrPermission, qErrConfiguration, qErrIO, ...).
// Reads wait up to 1000 ms for data before qErrNotReady.
qErr qStream_CreateUSB(uint32_t serialNumber, qStream** stream);
