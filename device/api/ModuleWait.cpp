// Module: finding a module again that restarts or re-enumerates, within a deadline.
#include "corvantis/Module.h"

#include <algorithm>

#include "corvantis/SystemClass.h"
#include "corvantis/cvusb_context.h"
#include "device/common/qTime.h"
#include "corvantis/qTrace.h"

namespace Quorvan {
namespace Corvantis {

namespace {

constexpr uint32_t kUsbRefreshEvery = 3;
constexpr uint32_t kPauseStepMs = 50;

bool sAsk(const ModuleWait& wait) { return !wait.keepWaiting || wait.keepWaiting(); }

// A USB link opened by serial number reaches the module through libusb and through its device
// node alike (discovery lists libusb devices only).
qErr sOpenUsb(Module& module, uint32_t serialNumber) {
  linkSpec spec{};
  spec.type = USB;
  spec.serialNumber = serialNumber;
  spec.usbId = serialNumber;
  qErr err = module.connectFromSpec(spec);
  if (err != qErrNone) module.disconnect();
  return err;
}

// USB discovery first; a module it does not list may still have a device node.
qErr sFindUsb(Module& module, uint32_t serialNumber) {
  qErr err = module.discoverAndConnect(USB, serialNumber);
  if (err == qErrNone) return err;
  module.disconnect();
  return sOpenUsb(module, serialNumber);
}

}  // namespace

qErr Module::waitAndConnect(uint32_t serialNumber, const ModuleWait& wait) {
  if (!link) return qErrInitialization;
  if (serialNumber == 0) return qErrParam;
  // Where the module was last reached on the network (its address and port), tried again at
  // every pause step: cheap, and the first thing to answer after a restart.
  linkSpec known{};
  const bool reached = link->getLinkSpecifier(&known) == qErrNone && known.serialNumber == serialNumber;
  const bool hasKnown = reached && known.type == TCPIP;
  // A module reached before comes back on the same transport.
  const bool useUsb = wait.usb && (!reached || known.type == USB);
  const bool useTcpip = wait.tcpip && (!reached || known.type == TCPIP);
  auto tryKnown = [&]() {
    if (!hasKnown) return false;
    link->disconnect();
    if (connectFromSpec(known) == qErrNone) return true;
    link->disconnect();
    return false;
  };
  const uint64_t end = qTime_GetMonotonicMS() + wait.deadlineMs;
  qErr err = qErrNotFound;
  for (uint32_t attempt = 1;; ++attempt) {
    if (tryKnown()) return qErrNone;
    link->disconnect();  // a link left half made would refuse the next attempt
    err = qErrNotFound;
    if (useUsb) {
      if (attempt % kUsbRefreshEvery == 0) {
        qTrace(kTraceLink, "Failed enumeration after 3 tries, refreshing libusb context.\n");
        Corvantis_libusb_exit();
      }
      err = sFindUsb(*this, serialNumber);
      if (err != qErrNone && wait.alternateSerialNumber != 0) err = sFindUsb(*this, wait.alternateSerialNumber);
    }
    if (err != qErrNone && useTcpip) err = discoverAndConnect(TCPIP, serialNumber);
    if (err == qErrNone) return qErrNone;
    link->disconnect();
    if (!sAsk(wait)) return qErrCancel;
    const uint64_t now = qTime_GetMonotonicMS();
    if (now >= end) return err;
    const uint64_t resume = std::min<uint64_t>(end, now + wait.pauseMs);
    for (uint64_t t = now; t < resume; t = qTime_GetMonotonicMS()) {
      qTime_MSSleep(uint32_t(std::min<uint64_t>(kPauseStepMs, resume - t)));
      if (!sAsk(wait)) return qErrCancel;
      if (tryKnown()) return qErrNone;
    }
  }
}

qErr Module::isInLoader(bool* loader) {
  if (loader == nullptr) return qErrParam;
  *loader = false;
  SystemClass system;
  system.init(this, 0);
  uint32_t features = 0;
  qErr err = system.getProtocolFeatures(&features);
  if (err == qErrNone) *loader = (features & kFeatureLoaderRunning) != 0;
  return err;
}

}  // namespace Corvantis
}  // namespace Quorvan
