// Module: one Corvantis module, the Link it is reached through and its address.
//
// Typical use by a host program:
//
//   Quorvan::Corvantis::Module module(2, 0);
//   if (module.connect(TCPIP_or_USB, serialNumber) == qErrNone) {
//     Quorvan::Corvantis::SystemClass system;
//     system.init(&module, 0);
//     uint32_t serial = 0;
//     system.getSerialNumber(&serial);
//   }
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "Link.h"

namespace Quorvan {
namespace Corvantis {

// How long and where to look for a module that may be restarting (into its loader or its new
// firmware) or re-enumerating on USB.
struct ModuleWait {
  uint32_t deadlineMs = 15000;  // from the first attempt
  uint32_t pauseMs = 1000;      // between attempts
  bool usb = true;              // tried first
  bool tcpip = true;            // tried when USB does not have it
  uint32_t alternateSerialNumber = 0;  // also taken on USB (a loader's default number); 0 none
  // Called before each pause and about every 50 ms during it; false ends the wait with
  // qErrCancel. Empty: wait without asking.
  std::function<bool()> keepWaiting;
};

class Module {
 public:
  // Feature-word bit (system option 45) of a module that runs its loader instead of firmware.
  static constexpr uint32_t kFeatureLoaderRunning = 0x40000000u;

  // Auto networking on: after connecting, the module's own address is adopted.
  Module(uint8_t address, uint8_t model);
  Module(uint8_t address, bool autoNetworking, uint8_t model);
  virtual ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // qErrParam for serial number 0; else discoverAndConnect.
  qErr connect(linkType type, uint32_t serialNumber);
  // Finds the module on the transport (by serial number, or by model when it is 0), connects,
  // and with auto networking adopts the module's address.
  qErr discoverAndConnect(linkType type, uint32_t serialNumber);
  // qErrBusy when already connected.
  qErr connectFromSpec(const linkSpec& spec);
  // Reaches this module (whose address the caller has set) through the router module's link.
  qErr connectThroughLinkModule(Module& router);
  qErr reconnect();
  // Finds the module by serial number and connects, attempt after attempt until the deadline:
  // the place it was last reached (also at every pause step), USB (the library's USB context is
  // made anew before every third attempt, so a device that re-enumerated is seen), then TCP/IP.
  // A module this object reached before is looked for on that transport only. Any link of this module is dropped first. The last
  // attempt's error (qErrNotFound when nothing answered), or qErrCancel.
  qErr waitAndConnect(uint32_t serialNumber, const ModuleWait& wait);
  qErr disconnect();
  bool isConnected() const;
  uint32_t getStatus() const;

  uint8_t getModuleAddress() const { return address; }
  void setModuleAddress(uint8_t a) { address = a; }
  Link* getLink() const { return link.get(); }
  qErr getLinkSpecifier(linkSpec* spec) const;
  qErr getConfig(qEtherConfig* config) const;
  qErr setConfig(const qEtherConfig& config);
  void setNetworkingMode(bool enable) { networkingMode = enable; }

  // Module queries (raw packets, 1 s each).
  qErr getBuild(uint32_t* build);
  // Whether the module runs its loader (feature bit kFeatureLoaderRunning of the system entity).
  qErr isInLoader(bool* loader);
  // The module's answer byte: 0 when it has the UEI for the access in flags (0x40 get, 0x80 set).
  qErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
  qErr classQuantity(uint8_t command, uint8_t* count);
  qErr subClassQuantity(uint8_t command, uint8_t index, uint8_t* count);
  qErr entityGroup(uint8_t command, uint8_t index, uint8_t* group);
  // Echo test with up to 27 bytes.
  qErr debug(const uint8_t* data, uint8_t size);

  qErr enablePacketLog(const char* path);
  qErr disablePacketLog();

 private:
  qErr autoNetwork();
  qErr query(const uint8_t* request, uint8_t requestSize, uint8_t matchSize, uint8_t* reply, uint8_t* replySize);
  // A query whose reply is the request followed by one byte, stored in out (0 on failure).
  qErr queryByte(const uint8_t* request, uint8_t requestSize, uint8_t* out);

  std::unique_ptr<Link> link;
  uint8_t address;
  bool networkingMode;
  uint8_t model;
};

}  // namespace Corvantis
}  // namespace Quorvan
