// The process-wide libusb context shared by the USB transport and USB discovery.
#include "corvantis/cvusb_context.h"

#include <libusb.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

struct ContextHolds {
  libusb_context* context;
  int holds;
  bool retired;  // no longer current; ended when holds reach 0
};

std::mutex _libusbContextLock;
libusb_context* _libusbContext = nullptr;
std::vector<ContextHolds> _contextHolds;  // every context not yet ended

struct Location {
  std::string serialText;
  uint8_t bus;
  uint8_t address;
};

constexpr size_t kLocationLimit = 256;  // more modules than a bus holds

std::mutex _locationLock;
std::vector<Location> _locations;

ContextHolds* sFind(libusb_context* context) {
  for (auto& entry : _contextHolds)
    if (entry.context == context) return &entry;
  return nullptr;
}

// Called with the lock held.
libusb_context* sCurrent() {
  if (_libusbContext != nullptr) return _libusbContext;
  libusb_context* context = nullptr;
  if (libusb_init(&context) != LIBUSB_SUCCESS) return nullptr;
  _contextHolds.push_back({context, 0, false});
  _libusbContext = context;
  return context;
}

// Called with the lock held: forgets and ends a retired context that nobody holds.
void sEndIfUnused(ContextHolds* entry) {
  if (!entry->retired || entry->holds > 0) return;
  libusb_context* context = entry->context;
  _contextHolds.erase(_contextHolds.begin() + (entry - _contextHolds.data()));
  libusb_exit(context);
}

}  // namespace

libusb_context* Corvantis_libusb_context() {
  std::lock_guard<std::mutex> lock(_libusbContextLock);
  return sCurrent();
}

void Corvantis_libusb_init() { (void)Corvantis_libusb_context(); }

void Corvantis_libusb_exit() {
  std::lock_guard<std::mutex> lock(_libusbContextLock);
  if (_libusbContext == nullptr) return;
  ContextHolds* entry = sFind(_libusbContext);
  _libusbContext = nullptr;
  if (entry == nullptr) return;
  entry->retired = true;
  sEndIfUnused(entry);
}

libusb_context* cvusb_context_hold() {
  std::lock_guard<std::mutex> lock(_libusbContextLock);
  libusb_context* context = sCurrent();
  if (context == nullptr) return nullptr;
  ContextHolds* entry = sFind(context);
  if (entry == nullptr) return nullptr;
  ++entry->holds;
  return context;
}

void cvusb_context_release(libusb_context* context) {
  if (context == nullptr) return;
  std::lock_guard<std::mutex> lock(_libusbContextLock);
  ContextHolds* entry = sFind(context);
  if (entry == nullptr || entry->holds == 0) return;
  --entry->holds;
  sEndIfUnused(entry);
}

void cvusb_location_remember(const char* serialText, uint8_t bus, uint8_t address) {
  if (serialText == nullptr) return;
  std::lock_guard<std::mutex> lock(_locationLock);
  // One module per place and one place per module: older entries for either go.
  for (auto it = _locations.begin(); it != _locations.end();) {
    bool samePlace = it->bus == bus && it->address == address;
    if (samePlace || it->serialText == serialText)
      it = _locations.erase(it);
    else
      ++it;
  }
  if (_locations.size() >= kLocationLimit) _locations.erase(_locations.begin());
  _locations.push_back({serialText, bus, address});
}

bool cvusb_location_find(const char* serialText, uint8_t* bus, uint8_t* address) {
  if (serialText == nullptr) return false;
  std::lock_guard<std::mutex> lock(_locationLock);
  for (const Location& entry : _locations) {
    if (entry.serialText != serialText) continue;
    *bus = entry.bus;
    *address = entry.address;
    return true;
  }
  return false;
}
