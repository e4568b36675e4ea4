// cvusb back end over libusb: bulk transfers on the modules' vendor interface.
#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cvusb.h"
#include "cvusb_backend.h"
#include "corvantis/cvusb_context.h"
#include "qTime.h"

namespace {

constexpr int kEndpointMissing = -4;
constexpr uint8_t kTransferTypeBulkOrInterrupt = 0x02;  // bit 1 of bmAttributes
constexpr uint8_t kEndpointIn = 0x80;

// The error tolerance: a few qErrIO results in a row are let through, the fifth fails the
// device for good (until it is reopened). Any other result ends the run.
qErr sTolerate(cvusb* device, qErr result) {
  if (result != qErrIO) {
    device->errorCount = 0;
    return result;
  }
  uint8_t before = device->errorCount.load();
  while (before < UINT8_MAX && !device->errorCount.compare_exchange_weak(before, before + 1)) {
  }
  if (before < kCvusbErrorTolerance) return qErrNone;
  device->state = CVUSB_FAILED;
  return qErrIO;
}

// A read that comes back without a byte and without having waited for the IN transfer's
// time-out (a stall, an empty transfer, a tolerated error) is paced, so that a caller polling
// in a loop cannot spin on a misbehaving device.
qErr sEmptyRead(cvusb* device, qErr result) {
  if (device->emptyReads > 0) qTime_MSSleep(kCvusbEmptyReadPauseMs);
  if (device->emptyReads < UINT8_MAX) ++device->emptyReads;
  return result;
}

void sForgetHandle(cvusb* device) {
  {
    std::lock_guard<std::mutex> lock(device->inLock);
    if (device->inTransfer != nullptr) libusb_free_transfer(device->inTransfer);
    device->inTransfer = nullptr;
    device->inFlight = false;
    device->interruptPending = false;
  }
  device->handle = nullptr;
  device->interfaceNumber = 0;
  device->outEndpoint = 0;
  device->inEndpoint = 0;
  device->available = 0;
  device->readPointer = device->readBuffer;
  cvusb_context_release(device->context);
  device->context = nullptr;
}

qErr sClaimError(int code) {
  switch (code) {
    case LIBUSB_ERROR_BUSY:
    case LIBUSB_ERROR_NO_DEVICE: return qErrBusy;
    case LIBUSB_ERROR_ACCESS: return qErrPermission;
    default: return qErrUnknown;
  }
}

// True when the open handle's serial-number string is exactly text.
bool sSerialMatches(libusb_device* usbDevice, libusb_device_handle* handle, const char* text) {
  libusb_device_descriptor descriptor;
  if (libusb_get_device_descriptor(usbDevice, &descriptor) != LIBUSB_SUCCESS) return false;
  if (descriptor.iSerialNumber == 0) return false;
  unsigned char serial[256];
  int length = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, serial,
                                                  sizeof serial);
  if (length <= 0) return false;
  return static_cast<size_t>(length) == std::strlen(text) && std::memcmp(serial, text, length) == 0;
}

// Orders the filling of IN transfers before their callbacks: a callback runs on whichever
// thread handles the context's events, also one reading another device.
std::mutex gInTransferFill;

void LIBUSB_CALL sInTransferDone(libusb_transfer* transfer) {
  cvusb* device;
  {
    std::lock_guard<std::mutex> lock(gInTransferFill);
    device = static_cast<cvusb*>(transfer->user_data);
  }
  // libusb reads the flag through a plain pointer; this side goes through atomics.
  __atomic_store_n(&device->inCompleted, 1, __ATOMIC_RELEASE);
}

// Takes over the matching handle: endpoints, then the interface.
qErr sTakeHandle(cvusb* device, libusb_device_handle* handle, const char* serialText) {
  std::snprintf(device->serialText, sizeof device->serialText, "%s", serialText);
  device->handle = handle;
  device->state = CVUSB_OPENING;
  qErr result = qErrNone;
  libusb_transfer* inTransfer = libusb_alloc_transfer(0);
  if (inTransfer == nullptr) {
    result = qErrMemory;
  } else if (find_usb_endpoints(device) != 0) {
    result = qErrConfiguration;
  } else {
    int claimed = libusb_claim_interface(handle, device->interfaceNumber);
    if (claimed != LIBUSB_SUCCESS) result = sClaimError(claimed);
  }
  if (result != qErrNone) {
    if (inTransfer != nullptr) libusb_free_transfer(inTransfer);
    device->state = CVUSB_CLOSED;
    libusb_close(handle);
    device->handle = nullptr;
    return result;
  }
  // The IN transfer is filled once here; its callback reads only what is set now.
  {
    std::lock_guard<std::mutex> lock(gInTransferFill);
    libusb_fill_bulk_transfer(inTransfer, handle, device->inEndpoint, device->readBuffer,
                              static_cast<int>(sizeof device->readBuffer), sInTransferDone, device,
                              kCvusbReadTimeoutMs);
  }
  {
    std::lock_guard<std::mutex> lock(device->inLock);
    device->inTransfer = inTransfer;
    device->inFlight = false;
    device->interruptPending = false;
  }
  device->available = 0;
  device->readPointer = device->readBuffer;
  device->emptyReads = 0;
  device->errorCount = 0;
  device->state = CVUSB_READY;
  return qErrNone;
}

// One IN transfer into the read buffer, bounded by the read time-out. It is submitted on its
// own (not through libusb's synchronous call) so that cvusb_interrupt_read can cancel it; the
// reader handles libusb's events until its callback has run. libusb's code, with
// LIBUSB_ERROR_INTERRUPTED for an interrupted read; *transferred = the bytes received.
int sReadTransfer(cvusb* device, int* transferred) {
  *transferred = 0;
  libusb_transfer* transfer = nullptr;
  {
    std::lock_guard<std::mutex> lock(device->inLock);
    if (device->interruptPending) {
      device->interruptPending = false;
      return LIBUSB_ERROR_INTERRUPTED;
    }
    transfer = device->inTransfer;
    if (transfer == nullptr) return LIBUSB_ERROR_NO_MEM;
    __atomic_store_n(&device->inCompleted, 0, __ATOMIC_RELAXED);
    int code = libusb_submit_transfer(transfer);
    if (code != LIBUSB_SUCCESS) return code;
    device->inFlight = true;
  }
  // Ends with the callback: at completion, at the transfer's time-out, or after a cancel.
  while (__atomic_load_n(&device->inCompleted, __ATOMIC_ACQUIRE) == 0) {
    int code = libusb_handle_events_completed(device->context, &device->inCompleted);
    if (code < 0 && code != LIBUSB_ERROR_INTERRUPTED) libusb_cancel_transfer(transfer);
  }
  {
    std::lock_guard<std::mutex> lock(device->inLock);
    device->inFlight = false;
  }
  *transferred = transfer->actual_length;
  switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED: return LIBUSB_SUCCESS;
    case LIBUSB_TRANSFER_TIMED_OUT: return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_CANCELLED: return LIBUSB_ERROR_INTERRUPTED;
    case LIBUSB_TRANSFER_STALL: return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE: return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW: return LIBUSB_ERROR_OVERFLOW;
    default: return LIBUSB_ERROR_IO;
  }
}

void sCloseHandle(cvusb* device) {
  libusb_release_interface(device->handle, device->interfaceNumber);
  libusb_close(device->handle);
  device->state = CVUSB_CLOSED;
  sForgetHandle(device);
}

// Opens the device and takes it when its serial-number string is serialText: 1 taken (the
// open's result in *result), 0 not this module, -1 not a module or not openable.
int sTryDevice(cvusb* device, libusb_context* context, libusb_device* usbDevice,
               const char* serialText, qErr* result) {
  if (!is_corvantis_device(usbDevice)) return -1;
  libusb_device_handle* handle = nullptr;
  if (libusb_open(usbDevice, &handle) != LIBUSB_SUCCESS) return -1;
  if (!sSerialMatches(usbDevice, handle, serialText)) {
    libusb_close(handle);
    return 0;
  }
  device->context = context;
  *result = sTakeHandle(device, handle, serialText);
  cvusb_location_remember(serialText, libusb_get_bus_number(usbDevice),
                          libusb_get_device_address(usbDevice));
  return 1;
}

qErr sOpen(cvusb* device, const char* serialText) {
  if (device->mode != CVUSB_MODE_LIBUSB) return qErrMode;
  if (device->handle != nullptr) sCloseHandle(device);
  libusb_context* context = cvusb_context_hold();
  if (context == nullptr) return qErrNotFound;
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(context, &list);
  qErr result = qErrNotFound;
  // The place where the module was last seen first (opening a module costs control
  // transfers), then every other module in list order.
  ssize_t tried = -1;
  uint8_t bus = 0, address = 0;
  if (cvusb_location_find(serialText, &bus, &address)) {
    for (ssize_t i = 0; i < count; ++i) {
      if (libusb_get_bus_number(list[i]) != bus || libusb_get_device_address(list[i]) != address)
        continue;
      tried = i;
      break;
    }
  }
  bool taken = tried >= 0 && sTryDevice(device, context, list[tried], serialText, &result) == 1;
  for (ssize_t i = 0; i < count && !taken; ++i) {
    if (i != tried) taken = sTryDevice(device, context, list[i], serialText, &result) == 1;
  }
  if (list != nullptr) libusb_free_device_list(list, 1);
  if (result != qErrNone) {
    device->context = nullptr;
    cvusb_context_release(context);
  }
  return result;
}

qErr sWrite(cvusb* device, const uint8_t* data, size_t n) {
  if (device->mode != CVUSB_MODE_LIBUSB) return qErrMode;
  switch (device->state.load()) {
    case CVUSB_READY: break;
    case CVUSB_FAILED: return qErrIO;
    case CVUSB_CLOSED: return sTolerate(device, qErrConnection);
    default: return sTolerate(device, qErrNotReady);
  }
  qErr result = qErrNone;
  size_t sent = 0;
  int failures = 0;
  while (sent < n && failures < kCvusbWriteMaxFailures) {
    size_t chunk = std::min<size_t>(device->outMaxPacket, n - sent);
    if (chunk == 512) chunk = 511;  // never a transfer of exactly 512 bytes
    int transferred = 0;
    int code = libusb_bulk_transfer(device->handle, device->outEndpoint,
                                    const_cast<uint8_t*>(data + sent), static_cast<int>(chunk),
                                    &transferred, kCvusbWriteTimeoutMs);
    // Bytes that went out stay sent, also when the transfer then timed out.
    if (transferred > 0) sent += std::min<size_t>(static_cast<size_t>(transferred), chunk);
    if (code == LIBUSB_SUCCESS && transferred > 0) continue;
    ++failures;
    if (code == LIBUSB_ERROR_PIPE &&
        libusb_clear_halt(device->handle, device->outEndpoint) != LIBUSB_SUCCESS)
      result = qErrIO;
  }
  if (sent < n) result = qErrWrite;
  return sTolerate(device, result);
}

qErr sGet(cvusb* device, uint8_t* byte) {
  if (device->mode != CVUSB_MODE_LIBUSB) return qErrMode;
  if (device->available <= 0) {
    switch (device->state.load()) {
      case CVUSB_READY: break;
      case CVUSB_FAILED: return qErrIO;
      case CVUSB_CLOSED: return sTolerate(device, qErrConnection);
      default: return sEmptyRead(device, sTolerate(device, qErrNotReady));
    }
    int transferred = 0;
    int code = sReadTransfer(device, &transferred);
    transferred = std::clamp(transferred, 0, static_cast<int>(sizeof device->readBuffer));
    // An interrupted read counts as one that waited: what came is kept, nothing is an empty
    // "not ready".
    const bool waited = code == LIBUSB_ERROR_TIMEOUT || code == LIBUSB_ERROR_INTERRUPTED;
    if (waited && transferred == 0) {
      device->emptyReads = 0;  // the bounded wait has been spent (or ended on purpose)
      return sTolerate(device, qErrNotReady);
    }
    if (code == LIBUSB_ERROR_PIPE) {
      qErr cleared = libusb_clear_halt(device->handle, device->inEndpoint) == LIBUSB_SUCCESS
                         ? qErrNotReady
                         : qErrIO;
      qErr result = sTolerate(device, cleared);
      return result == qErrIO ? result : sEmptyRead(device, qErrNotReady);
    }
    if (code != LIBUSB_SUCCESS && !waited) {
      qErr result = sTolerate(device, qErrIO);
      return result == qErrIO ? result : sEmptyRead(device, qErrNotReady);
    }
    device->readPointer = device->readBuffer;
    device->available = transferred;
    if (transferred == 0) return sEmptyRead(device, sTolerate(device, qErrNotReady));
  }
  *byte = *device->readPointer++;
  --device->available;
  device->emptyReads = 0;
  return sTolerate(device, qErrNone);
}

qErr sClose(cvusb* device) {
  if (device->mode != CVUSB_MODE_LIBUSB || device->handle == nullptr) return qErrMode;
  sCloseHandle(device);
  return qErrNone;
}

void sRelease(cvusb* device) {
  if (device->handle != nullptr) sCloseHandle(device);
}

void sInterrupt(cvusb* device) {
  if (device->mode != CVUSB_MODE_LIBUSB) return;
  std::lock_guard<std::mutex> lock(device->inLock);
  if (device->inFlight && libusb_cancel_transfer(device->inTransfer) == LIBUSB_SUCCESS) return;
  device->interruptPending = true;
}

}  // namespace

const cvusbBackend kCvusbLibusbBackend = {sOpen, sWrite, sGet, sClose, sRelease, sInterrupt};

bool is_corvantis_device(libusb_device* device) {
  if (device == nullptr) return false;
  libusb_device_descriptor descriptor;
  if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) return false;
  return cvusb_is_module_id(descriptor.idVendor, descriptor.idProduct);
}

int find_usb_endpoints(cvusb* device) {
  if (device == nullptr || device->handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  libusb_device* usbDevice = libusb_get_device(device->handle);
  libusb_device_descriptor descriptor;
  int code = libusb_get_device_descriptor(usbDevice, &descriptor);
  if (code != LIBUSB_SUCCESS) return code;
  libusb_config_descriptor* config = nullptr;
  code = libusb_get_config_descriptor(usbDevice, 0, &config);
  if (code != LIBUSB_SUCCESS) return code;

  const libusb_interface_descriptor* setting = nullptr;
  for (int i = 0; i < config->bNumInterfaces && setting == nullptr; ++i) {
    const libusb_interface& interface = config->interface[i];
    for (int a = 0; a < interface.num_altsetting; ++a) {
      const libusb_interface_descriptor& candidate = interface.altsetting[a];
      if (candidate.bInterfaceClass == kCvusbInterfaceClass &&
          candidate.bInterfaceSubClass == kCvusbInterfaceSubClass &&
          candidate.bInterfaceProtocol == kCvusbInterfaceProtocol) {
        setting = &candidate;
        break;
      }
    }
  }
  uint8_t in = 0, out = 0;
  if (setting != nullptr) {
    for (int e = 0; e < setting->bNumEndpoints; ++e) {
      const libusb_endpoint_descriptor& endpoint = setting->endpoint[e];
      if ((endpoint.bmAttributes & kTransferTypeBulkOrInterrupt) == 0) continue;
      if (endpoint.bEndpointAddress & kEndpointIn)
        in = endpoint.bEndpointAddress;
      else
        out = endpoint.bEndpointAddress;
    }
  }
  int result = kEndpointMissing;
  if (in != 0 && out != 0) {
    int inMax = libusb_get_max_packet_size(usbDevice, in);
    int outMax = libusb_get_max_packet_size(usbDevice, out);
    if (inMax > 0 && outMax > 0) {
      device->interfaceNumber = setting->bInterfaceNumber;
      device->inEndpoint = in;
      device->outEndpoint = out;
      device->inMaxPacket = static_cast<uint16_t>(std::min(inMax, 0xFFFF));
      device->outMaxPacket = static_cast<uint16_t>(std::min(outMax, 0xFFFF));
      result = 0;
    }
  }
  libusb_free_config_descriptor(config);
  return result;
}
