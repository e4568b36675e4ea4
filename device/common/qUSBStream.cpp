// Byte stream to one Corvantis module on USB.
#include "qUSBStream.h"

#include <cstdio>
#include <new>

#include "cvusb.h"

namespace {

qUSBStreamRecord* sRecord(void* ref) {
  auto* record = static_cast<qUSBStreamRecord*>(ref);
  // Only a non-null ref whose check equals kUSBStreamCheck is used; every other ref makes the
  // callbacks return qErrParam, or makes interrupt do nothing.
  return record != nullptr && record->check == kUSBStreamCheck ? record : nullptr;
}

qErr sGet(uint8_t* out, void* ref) {
  qUSBStreamRecord* record = sRecord(ref);
  if (record == nullptr) return qErrParam;
  return cvusb_get_from_device(record->device, out);
}

qErr sWrite(const uint8_t* data, size_t n, void* ref) {
  qUSBStreamRecord* record = sRecord(ref);
  if (record == nullptr) return qErrParam;
  return cvusb_write_to_device(record->device, data, n);
}

// A single byte goes through the same device write with n = 1.
qErr sPut(const uint8_t* byte, void* ref) { return sWrite(byte, 1, ref); }

void sInterrupt(void* ref) {
  if (qUSBStreamRecord* record = sRecord(ref)) cvusb_interrupt_read(record->device);
}

// Closes the device and frees the record. The record is freed also when the close reports a
// failure (the descriptor or handle is gone either way); the close's code is returned.
qErr sDelete(void* ref) {
  qUSBStreamRecord* record = sRecord(ref);
  if (record == nullptr) return qErrParam;
  qErr result = cvusb_close_corvantis_device(record->device);
  cvusb_destroy(&record->device);
  // The record is marked invalid before it is freed.
  record->check = 0;
  delete record;
  return result;
}

}  // namespace

qErr qStream_CreateUSB(uint32_t serialNumber, qStream** stream) {
  if (stream != nullptr) *stream = nullptr;
  if (serialNumber == 0 || stream == nullptr) return qErrParam;
  // check stays 0 until the device is open, so the callbacks reject the record until it is set.
  auto* record = new (std::nothrow) qUSBStreamRecord{serialNumber, nullptr, 0};
  if (record == nullptr) return qErrMemory;

  // The access path is chosen for each serial number: the kernel driver when it is installed for
  // that number, else libusb.
  const uint32_t mode =
      cvusb_is_kernel_driver_installed(serialNumber) ? CVUSB_MODE_KERNEL : CVUSB_MODE_LIBUSB;
  record->device = cvusb_create_usb(mode);
  if (record->device == nullptr) {
    delete record;
    return qErrResource;
  }
  char serialText[16];
  // The serial is written as 8 uppercase hex digits, so 0x1A2B gives "00001A2B".
  std::snprintf(serialText, sizeof serialText, "%08X", serialNumber);
  qErr err = cvusb_open_corvantis_device(record->device, serialText);
  if (err != qErrNone) {
    cvusb_destroy(&record->device);
    delete record;
    return err;
  }
  record->check = kUSBStreamCheck;
  qStream* made = qStream_Create(sGet, sPut, sWrite, sDelete, record);
  if (made == nullptr) {
    // sDelete closes the device and frees the record; its code is dropped and qErrMemory is
    // returned.
    sDelete(record);
    return qErrMemory;
  }
  // The interrupt hook is attached only after the stream exists.
  qStream_SetInterrupt(made, sInterrupt);
  *stream = made;
  return qErrNone;
}
