// Corvantis modules on USB: one device record with two back ends, bulk transfers on the
// modules' vendor interface through libusb, or the kernel driver's device node
// "/dev/corvantis.%08X".
//
// One reader thread and one writer thread may use an open record at the same time: reads touch
// the IN side only, writes the OUT side only; the state and the error count are shared atomics.
// Opening, closing and destroying are for one thread while nobody else uses the record.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "corvantis/qErr.h"
#include "qUniqueFd.h"

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;
struct libusb_transfer;

// USB identification of the modules: the family's vendor id, product ids with bit 15 clear
// (the low byte is the model number) and a vendor interface with bulk endpoints.
constexpr uint16_t CORVANTIS_USB_VENDOR_ID = 0xC5B3;
constexpr uint16_t kCvusbProductIdMask = 0x8000;  // set: not a module
constexpr uint8_t kCvusbInterfaceClass = 0xFF;
// The identification test on the vendor and product id of a device descriptor.
constexpr bool cvusb_is_module_id(uint16_t vendorId, uint16_t productId) {
  return vendorId == CORVANTIS_USB_VENDOR_ID && (productId & kCvusbProductIdMask) == 0;
}
constexpr uint8_t kCvusbInterfaceSubClass = 0x88;
constexpr uint8_t kCvusbInterfaceProtocol = 0x10;

// Transfer sizes and time-outs.
constexpr size_t kCvusbReadBufferSize = 1024;
constexpr unsigned kCvusbReadTimeoutMs = 1000;
constexpr unsigned kCvusbWriteTimeoutMs = 50;
constexpr int kCvusbWriteMaxFailures = 10;
constexpr uint8_t kCvusbErrorTolerance = 4;      // qErrIO results tolerated in a row
constexpr int kCvusbNodeWriteMaxCalls = 1000;
constexpr uint32_t kCvusbNodeWriteStallMs = 1000;  // a node that takes nothing this long fails the write
constexpr unsigned kCvusbEmptyReadPauseMs = 100; // between reads that come back empty at once
constexpr const char* kCvusbNodeFormat = "/dev/corvantis.%08X";

enum cvusbMode : uint32_t {
  CVUSB_MODE_KERNEL = 0,
  CVUSB_MODE_LIBUSB = 1,
};

enum cvusbState : uint32_t {
  CVUSB_CREATED = 1,  // record made, not opened
  CVUSB_CLOSED = 2,   // closed, or opening failed after the device was found
  CVUSB_OPENING = 3,  // device handle open, interface not yet claimed
  CVUSB_READY = 4,    // interface claimed; transfers allowed
  CVUSB_FAILED = 5,   // five consecutive I/O errors; reopen to recover
};

struct cvusb {
  uint32_t mode;                      // cvusbMode
  char serialText[256];               // serial number text used to open the device
  qUniqueFd fd;                       // kernel back end: the open node
  libusb_device_handle* handle;       // libusb back end
  std::atomic<uint32_t> state;        // cvusbState
  uint8_t interfaceNumber;
  uint8_t outEndpoint;
  uint8_t inEndpoint;
  uint8_t readBuffer[kCvusbReadBufferSize];  // last IN transfer (reader only)
  uint8_t* readPointer;               // next byte to hand out (reader only)
  int available;                      // bytes left in readBuffer (reader only)
  std::atomic<uint8_t> errorCount;    // consecutive qErrIO results, reads and writes together
  uint16_t inMaxPacket;
  uint16_t outMaxPacket;
  libusb_context* context;            // held while the handle is open
  uint8_t emptyReads;                 // reads in a row that came back empty at once (reader only)
  // The IN transfer of a read; another thread may cancel it (cvusb_interrupt_read).
  std::mutex inLock;                  // guards the three fields below
  libusb_transfer* inTransfer;        // made when the handle is taken, freed when it is closed
  bool inFlight;                      // inTransfer is submitted and not yet complete
  bool interruptPending;              // the next read returns qErrNotReady at once
  int inCompleted;                    // set by the transfer's callback (reader and event handler)
};

// A new record in state CVUSB_CREATED, or null when out of memory (or, in libusb mode, when
// libusb cannot start). The caller owns it and frees it with cvusb_destroy.
cvusb* cvusb_create_usb(uint32_t mode);
// Closes a libusb handle that is still open, frees the record and clears *device.
// qErrParam for a null pointer or record.
qErr cvusb_destroy(cvusb** device);
// True when the kernel driver's node "/dev/corvantis.%08X" exists for the serial number.
bool cvusb_is_kernel_driver_installed(uint32_t serialNumber);

// Opens the module whose serial-number string is exactly serialText.
//   libusb: qErrNotFound (no such module), qErrConfiguration (no vendor interface), qErrBusy,
//           qErrPermission, qErrUnknown; kernel: qErrBusy (EBUSY), qErrIO.
qErr cvusb_open_corvantis_device(cvusb* device, const char* serialText);
// Writes n bytes. libusb: transfers of at most the OUT packet size, never exactly 512 bytes,
// 50 ms each, up to 10 failed transfers; qErrWrite when bytes stay unsent. kernel: qErrIO.
// Runs on the writer thread.
qErr cvusb_write_to_device(cvusb* device, const uint8_t* data, size_t n);
// Reads one byte; qErrNone only when *byte was written. Waits up to 1000 ms for data, then
// qErrNotReady; qErrIO once the device has failed, qErrConnection after a close.
// Runs on the reader thread.
qErr cvusb_get_from_device(cvusb* device, uint8_t* byte);
// Ends a read that waits for the module: a read in progress returns at once with what it has
// (qErrNotReady when nothing came), else the reader's next read does. Any thread; a no-op for
// the kernel back end, whose reads do not wait.
void cvusb_interrupt_read(cvusb* device);
// Releases the interface and closes the handle, or closes the node; state CVUSB_CLOSED.
// libusb: qErrMode without a handle; kernel: qErrCancel when close() fails (the descriptor is
// gone either way).
qErr cvusb_close_corvantis_device(cvusb* device);

// True when the device carries the family's vendor id and a product id with bit 15 clear;
// false when its descriptor cannot be read.
bool is_corvantis_device(libusb_device* device);
// Finds the vendor interface in the first configuration of the opened handle and its IN and OUT
// endpoints with their packet sizes. 0, libusb's code when a descriptor cannot be read, or -4
// when an endpoint is missing or has no usable packet size.
int find_usb_endpoints(cvusb* device);
