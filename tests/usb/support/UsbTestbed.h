// Emulated Corvantis modules on an emulated USB bus (umockdev), for tests of the libusb side.
//
// Each device gets a sysfs record with its descriptors and a handler for the usbdevfs calls
// libusb makes. Control transfers answer the string descriptors; OUT URBs complete at once and
// feed the device's module; IN URBs stay pending until the module has bytes, or until libusb
// discards them at its time-out. The handlers run on umockdev's thread; everything a test sets
// or reads goes through the device's mutex. The test binary must run under umockdev-wrapper.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace usbbed {

// The module behind a device: gets each OUT transfer's bytes, appends what it sends back.
// Runs on umockdev's thread.
using ModuleFn = std::function<void(const uint8_t* data, size_t n, std::vector<uint8_t>& reply)>;

// Answers every sync packet (0xAD, length 0) with a zero-length packet from its address and
// echoes every other packet; route-control packets (0xAF) get no answer.
ModuleFn syncEchoModule(uint8_t address = 2);

struct DeviceSpec {
  uint16_t vendorId;                 // default: the family's vendor id
  uint16_t productId = 0x000C;       // low byte: the model
  std::string serial = "40F5849A";   // serial-number string; empty: the device has none
  uint16_t maxPacket = 64;           // both bulk endpoints
  uint8_t interfaceClass = 0xFF;
  uint8_t interfaceSubClass = 0x88;
  uint8_t interfaceProtocol = 0x10;
  uint8_t interfaceNumber = 0;       // >0: interfaces before it are of another class
  bool inEndpoint = true;
  bool outEndpoint = true;
  ModuleFn module;                   // default: syncEchoModule()
  // >= 0: a connected stream socket to the module instead (say, the module simulator's stream
  // transport): OUT bytes are written to it, what it sends comes back on IN. The device owns it.
  int moduleFd = -1;
  DeviceSpec();
};

struct Counters {
  size_t opens = 0;                  // opens of the device node by libusb (each asks for the capabilities once)
  std::vector<size_t> outTransfers;  // sizes of OUT URBs the module accepted, in order
  std::vector<uint8_t> outBytes;     // every byte the module accepted
  size_t inSubmits = 0;
  size_t inDiscards = 0;
  size_t claims = 0;
  size_t releases = 0;
  std::vector<uint8_t> clearedHalts; // endpoint of each clear-halt call
};

struct Faults {
  int claimErrno = 0;          // claims fail with this errno
  int stallOut = 0;            // next OUT URBs complete with a stall
  int errorOut = 0;            // next OUT URBs complete with -EIO
  int stallIn = 0;             // next IN URBs complete with a stall
  int errorIn = 0;             // next IN URBs complete with -EIO
  int emptyIn = 0;             // next IN URBs complete at once without data
  bool clearHaltFails = false;
  size_t partialOut = 0;       // >0: the next OUT URB takes this many bytes, then hangs until discarded
};

class Device {
 public:
  // Bytes the module sends unasked.
  void send(const std::vector<uint8_t>& bytes);
  void setFaults(const Faults& faults);
  Counters counters() const;
  // Waits until pred holds (checked on every change); false after timeoutMs.
  bool waitFor(const std::function<bool(const Counters&)>& pred, unsigned timeoutMs) const;
  const std::string& devnode() const;
  // The module restarts: the device leaves the bus (its sysfs record goes, transfers on open
  // handles fail as on an unplugged device) and comes back under the same node after downMs.
  // Safe from any thread; returns at once.
  void unplug(unsigned downMs);
  // Waits until an unplugged device is back.
  void settle();

  struct Impl;
  explicit Device(std::unique_ptr<Impl> impl);
  ~Device();

 private:
  std::unique_ptr<Impl> impl_;
};

class Testbed {
 public:
  Testbed();
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  // Adds a device on bus 1; the reference stays valid for the testbed's life.
  Device& add(DeviceSpec spec);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when the process runs under umockdev-wrapper.
bool available();

}  // namespace usbbed
