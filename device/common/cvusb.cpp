// Corvantis modules on USB: the device record and the dispatch to its back ends.
#include "cvusb.h"

#include <cstdio>
#include <new>

#include "cvusb_backend.h"
#include "corvantis/cvusb_context.h"
#include "qFile.h"

namespace {

// Chooses the back end from the record's mode. It returns null for a null record or an unknown
// mode, which the entries below turn into qErrParam or a no-op.
const cvusbBackend* sBackend(const cvusb* device) {
  if (device == nullptr) return nullptr;
  switch (device->mode) {
    case CVUSB_MODE_LIBUSB: return &kCvusbLibusbBackend;
    case CVUSB_MODE_KERNEL: return &kCvusbNodeBackend;
    default: return nullptr;
  }
}

}  // namespace

cvusb* cvusb_create_usb(uint32_t mode) {
  if (mode != CVUSB_MODE_LIBUSB && mode != CVUSB_MODE_KERNEL) return nullptr;
  // Getting the shared libusb context also starts it when it does not exist yet.
  if (mode == CVUSB_MODE_LIBUSB && Corvantis_libusb_context() == nullptr) return nullptr;
  cvusb* device = new (std::nothrow) cvusb{};
  if (device == nullptr) return nullptr;
  device->mode = mode;
  device->state = CVUSB_CREATED;
  // Value-initialisation leaves available at 0, so the first read starts a transfer.
  device->readPointer = device->readBuffer;
  return device;
}

qErr cvusb_destroy(cvusb** devicePtr) {
  if (devicePtr == nullptr || *devicePtr == nullptr) return qErrParam;
  cvusb* device = *devicePtr;
  *devicePtr = nullptr;
  // A record with an unknown mode gets no release call and is simply freed.
  if (const cvusbBackend* backend = sBackend(device)) backend->release(device);
  delete device;
  return qErrNone;
}

bool cvusb_is_kernel_driver_installed(uint32_t serialNumber) {
  char path[64];
  // Formats the node name with the serial number as eight upper-case hex digits.
  std::snprintf(path, sizeof path, kCvusbNodeFormat, serialNumber);
  return qFile_Exists(path);
}

qErr cvusb_open_corvantis_device(cvusb* device, const char* serialText) {
  const cvusbBackend* backend = sBackend(device);
  if (backend == nullptr || serialText == nullptr) return qErrParam;
  return backend->open(device, serialText);
}

qErr cvusb_write_to_device(cvusb* device, const uint8_t* data, size_t n) {
  const cvusbBackend* backend = sBackend(device);
  // A null data pointer is accepted only when n is 0.
  if (backend == nullptr || (data == nullptr && n > 0)) return qErrParam;
  return backend->write(device, data, n);
}

qErr cvusb_get_from_device(cvusb* device, uint8_t* byte) {
  const cvusbBackend* backend = sBackend(device);
  if (backend == nullptr || byte == nullptr) return qErrParam;
  return backend->get(device, byte);
}

void cvusb_interrupt_read(cvusb* device) {
  const cvusbBackend* backend = sBackend(device);
  // A back end may leave interrupt null, so it is checked before the call.
  if (backend != nullptr && backend->interrupt != nullptr) backend->interrupt(device);
}

qErr cvusb_close_corvantis_device(cvusb* device) {
  const cvusbBackend* backend = sBackend(device);
  if (backend == nullptr) return qErrParam;
  return backend->close(device);
}
