// Discovery entry point and USB enumeration; the network branches live in their own files.
#include "corvantis/qDiscovery.h"

#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cvusb.h"
#include "corvantis/cvusb_context.h"
#include "qDiscoveryQEther.h"
#include "qDiscoveryTCPIP.h"

namespace {

constexpr size_t kSerialTextLength = 8;

// A module's serial-number string is its serial number as "%08X". Strings of any other shape
// (length, lower-case or non-hexadecimal characters) are not reported: such a module could not
// be opened by the number that would be shown.
bool sParseSerial(const unsigned char* text, int length, uint32_t* serialNumber) {
  // A length of -1 fails here. That happens when there is no serial string or reading it failed,
  // and it means text is never read.
  if (length != static_cast<int>(kSerialTextLength)) return false;
  uint32_t value = 0;
  for (size_t i = 0; i < kSerialTextLength; ++i) {
    unsigned char c = text[i];
    uint32_t digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return false;
    // Each digit shifts in four bits, most significant first: "0000001A" gives 0x1A, that is 26.
    value = (value << 4) | digit;
  }
  *serialNumber = value;
  return true;
}

// Walks libusb's device list under a held context and opens each device that is_corvantis_device
// accepts. For each valid serial string it hands a USB specifier to the callback. Enumeration
// stops when the callback returns false. The result counts the specifiers the callback marked
// found.
uint8_t sEnumerateUSB(linkType type, qDiscoveryCallback callback, void* ref) {
  libusb_context* context = cvusb_context_hold();
  if (context == nullptr) return 0;
  libusb_device** list = nullptr;
  // A negative count from libusb is a failure and makes the loop run zero times.
  ssize_t count = libusb_get_device_list(context, &list);
  uint8_t accepted = 0;
  bool goOn = true;
  std::vector<uint32_t> placed;  // serial numbers whose place this pass has noted
  for (ssize_t i = 0; i < count && goOn; ++i) {
    libusb_device* usbDevice = list[i];
    if (!is_corvantis_device(usbDevice)) continue;
    libusb_device_handle* handle = nullptr;
    // A device that cannot be opened is skipped without being reported.
    if (libusb_open(usbDevice, &handle) != LIBUSB_SUCCESS) continue;
    libusb_device_descriptor descriptor;
    unsigned char text[32];
    int length = -1;
    if (libusb_get_device_descriptor(usbDevice, &descriptor) == LIBUSB_SUCCESS &&
        descriptor.iSerialNumber != 0)
      length = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text,
                                                  sizeof text);
    uint32_t serialNumber = 0;
    if (sParseSerial(text, length, &serialNumber)) {
      // An open of this module tries its place first; the first module of a number counts.
      if (std::find(placed.begin(), placed.end(), serialNumber) == placed.end()) {
        placed.push_back(serialNumber);
        // The string is built from exactly the eight checked characters, so nothing past them in
        // text reaches the remembered location.
        cvusb_location_remember(std::string(reinterpret_cast<const char*>(text), kSerialTextLength).c_str(),
                                libusb_get_bus_number(usbDevice), libusb_get_device_address(usbDevice));
      }
      // The specifier lives only for this iteration, which is why sFindCallback copies it rather
      // than keeping the pointer.
      qLinkSpecPtr spec(qLinkSpec_Create(type));
      if (spec != nullptr) {
        spec->serialNumber = serialNumber;
        spec->type = USB;
        spec->module = 0;
        spec->router = 0;
        spec->routerSerialNumber = 0;
        // The model is the low byte of the USB product id: a product id of 0x0107 gives model 7.
        spec->model = descriptor.idProduct & 0xFF;
        spec->usbId = serialNumber;
        bool found = false;
        // found only feeds the count; the return value alone decides whether enumeration goes on.
        goOn = callback(spec.get(), &found, ref);
        if (found) ++accepted;
      }
    }
    // Every opened handle is closed, including those whose serial string was refused.
    libusb_close(handle);
  }
  if (list != nullptr) libusb_free_device_list(list, 1);
  cvusb_context_release(context);
  return accepted;
}

// Passed as ref from sFind to sFindCallback. result is the specifier that the first match is
// copied into.
struct FindRequest {
  linkSpec* result;
  uint32_t serialNumber;
  bool anyNonZero;  // take the first module whose serial number is not 0
};

// Copies the first matching specifier, marks it found and returns false so enumeration ends after
// one hit. Non-matching specifiers return true and enumeration continues.
bool sFindCallback(const linkSpec* spec, bool* found, void* ref) {
  auto* request = static_cast<FindRequest*>(ref);
  bool matches = request->anyNonZero ? spec->serialNumber != 0
                                     : spec->serialNumber == request->serialNumber;
  if (!matches) return true;
  std::memcpy(request->result, spec, sizeof(linkSpec));
  *found = true;
  return false;
}

// Returns a specifier the caller owns, or null when allocation failed or no module was accepted.
// On a miss, the smart pointer frees the specifier.
linkSpec* sFind(linkType type, uint32_t serialNumber, bool anyNonZero, uint32_t networkInterface) {
  qLinkSpecPtr spec(qLinkSpec_Create(type));
  if (spec == nullptr) return nullptr;
  spec->serialNumber = serialNumber;
  FindRequest request = {spec.get(), serialNumber, anyNonZero};
  if (qDiscovery_EnumerateModules(type, sFindCallback, &request, networkInterface) == 0) return nullptr;
  return spec.release();
}

}  // namespace

// Dispatches by link type. The result is the branch's count of accepted modules, and 0 without a
// callback or for a type that has no enumeration.
uint8_t qDiscovery_EnumerateModules(linkType type, qDiscoveryCallback callback, void* ref,
                                    uint32_t networkInterface) {
  if (callback == nullptr) return 0;
  switch (static_cast<uint32_t>(type)) {
    case USB:
      return sEnumerateUSB(type, callback, ref);
    case TCPIP:
      return qDiscovery_EnumerateTCPIPModules(callback, ref, networkInterface);
    case QETHER:
    case QETHER_USB:
    case QETHER_TCPIP:
    case QETHER_SERIAL:
      return qDiscovery_Enumerate_qEtherModules(callback, ref, networkInterface);
    default:  // INVALID, SERIAL and unknown types
      return 0;
  }
}

linkSpec* qDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface) {
  return sFind(type, serialNumber, false, networkInterface);
}

// A serial number of 0 is never taken, because anyNonZero matches only non-zero numbers.
linkSpec* qDiscovery_FindFirstModule(linkType type, uint32_t networkInterface) {
  return sFind(type, 0, true, networkInterface);
}
