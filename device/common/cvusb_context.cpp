// The libusb context shared by the USB transport and USB discovery, and where modules were
// last seen on the bus: the USB piece of the library context.
#include "corvantis/cvusb_context.h"

#include <libusb.h>

#include <mutex>
#include <string>
#include <vector>

#include "qLibraryContext.h"

namespace {

struct ContextHolds {
  libusb_context* context;
  int holds;
  bool retired;  // no longer current; ended when holds reach 0
};

struct Location {
  std::string serialText;
  uint8_t bus;
  uint8_t address;
};

constexpr size_t kLocationLimit = 256;  // more modules than a bus holds

}  // namespace

struct qUsbContextState {
  std::mutex contextLock;
  libusb_context* current = nullptr;
  std::vector<ContextHolds> contexts;  // every context not yet ended
  std::mutex locationLock;
  std::vector<Location> locations;
};

namespace {

qUsbContextState& sState() {
  return qLibraryContext::standard().usb.get([] { return new qUsbContextState; });
}

ContextHolds* sFind(qUsbContextState& s, libusb_context* context) {
  for (auto& entry : s.contexts)
    if (entry.context == context) return &entry;
  return nullptr;
}

// Called with the lock held.
libusb_context* sCurrent(qUsbContextState& s) {
  if (s.current != nullptr) return s.current;
  libusb_context* context = nullptr;
  if (libusb_init(&context) != LIBUSB_SUCCESS) return nullptr;
  s.contexts.push_back({context, 0, false});
  s.current = context;
  return context;
}

// Called with the lock held: forgets and ends a retired context that nobody holds.
void sEndIfUnused(qUsbContextState& s, ContextHolds* entry) {
  if (!entry->retired || entry->holds > 0) return;
  libusb_context* context = entry->context;
  s.contexts.erase(s.contexts.begin() + (entry - s.contexts.data()));
  libusb_exit(context);
}

}  // namespace

libusb_context* Corvantis_libusb_context() {
  qUsbContextState& s = sState();
  std::lock_guard<std::mutex> lock(s.contextLock);
  return sCurrent(s);
}

void Corvantis_libusb_init() { (void)Corvantis_libusb_context(); }

void Corvantis_libusb_exit() {
  qUsbContextState& s = sState();
  std::lock_guard<std::mutex> lock(s.contextLock);
  if (s.current == nullptr) return;
  ContextHolds* entry = sFind(s, s.current);
  s.current = nullptr;
  if (entry == nullptr) return;
  entry->retired = true;
  sEndIfUnused(s, entry);
}

libusb_context* cvusb_context_hold() {
  qUsbContextState& s = sState();
  std::lock_guard<std::mutex> lock(s.contextLock);
  libusb_context* context = sCurrent(s);
  if (context == nullptr) return nullptr;
  ContextHolds* entry = sFind(s, context);
  if (entry == nullptr) return nullptr;
  ++entry->holds;
  return context;
}

void cvusb_context_release(libusb_context* context) {
  if (context == nullptr) return;
  qUsbContextState& s = sState();
  std::lock_guard<std::mutex> lock(s.contextLock);
  ContextHolds* entry = sFind(s, context);
  if (entry == nullptr || entry->holds == 0) return;
  --entry->holds;
  sEndIfUnused(s, entry);
}

void cvusb_location_remember(const char* serialText, uint8_t bus, uint8_t address) {
  if (serialText == nullptr) return;
  qUsbContextState& s = sState();
  std::lock_guard<std::mutex> lock(s.locationLock);
  // One module per place and one place per module: older entries for either go.
  for (auto it = s.locations.begin(); it != s.locations.end();) {
    bool samePlace = it->bus == bus && it->address == address;
    if (samePlace || it->serialText == serialText)
      it = s.locations.erase(it);
    else
      ++it;
  }
  if (s.locations.size() >= kLocationLimit) s.locations.erase(s.locations.begin());
  s.locations.push_back({serialText, bus, address});
}

bool cvusb_location_find(const char* serialText, uint8_t* bus, uint8_t* address) {
  if (serialText == nullptr) return false;
  qUsbContextState& s = sState();
  std::lock_guard<std::mutex> lock(s.locationLock);
  for (const Location& entry : s.locations) {
    if (entry.serialText != serialText) continue;
    *bus = entry.bus;
    *address = entry.address;
    return true;
  }
  return false;
}
