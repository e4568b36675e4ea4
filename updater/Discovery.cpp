// Device discovery (-D): modules on USB and TCP/IP, or on the bus behind a router module, and
// the device list.
#include <cstdio>
#include <cstring>

#include "base/Log.h"
#include "corvantis/I2CClass.h"
#include "corvantis/Link.h"
#include "corvantis/Module.h"
#include "corvantis/SystemClass.h"
#include "corvantis/qDefs.h"
#include "corvantis/qDiscovery.h"
#include "corvantis/qVersion.h"
#include "updater/Updater.h"
#include "updater/UpdaterInternal.h"

using Quorvan::Corvantis::I2CClass;
using Quorvan::Corvantis::Module;
using Quorvan::Corvantis::SystemClass;
using Quorvan::Corvantis::qEtherConfig;

namespace {

// Passed as the interface to every discovery call here, and written by _disableEther as the
// network interface.
constexpr uint32_t kLoopbackInterface = 0x0100007F;  // 127.0.0.1 as held in memory
constexpr uint8_t kI2CSpeed = 3;
// The bus scan tries even addresses only, from 2 to 252: 126 candidates, less the router's own
// address.
constexpr uint8_t kFirstBusAddress = 2;
constexpr uint8_t kLastBusAddress = 252;

// ref is the caller's std::vector<DeviceInfo>. Each reported spec is copied into a new entry with
// default fields, then *found is set and true returned.
bool _discovered_device(const linkSpec* spec, bool* found, void* ref) {
  auto* list = static_cast<std::vector<DeviceInfo>*>(ref);
  DeviceInfo info;
  memcpy(&info.spec, spec, sizeof(linkSpec));
  list->push_back(info);
  *found = true;
  return true;
}

// A failed getBuild gives 0, the same value DeviceInfo's build field keeps for a failed read.
uint32_t _get_build_number(Module& module) {
  uint32_t build = 0;
  return module.getBuild(&build) == qErrNone ? build : 0;
}

// A version error returns at once and leaves info as it was. Otherwise the module address and
// router are each stored only when read. The address error wins the return, else the router error,
// so a failing getRouter still leaves spec.module set.
qErr _get_version(Module& module, DeviceInfo& info) {
  SystemClass system;
  system.init(&module, 0);
  uint32_t version = 0;
  qErr err = system.getVersion(&version);
  if (err != qErrNone) return err;
  info.versionMajor = static_cast<uint8_t>(qVersion_ParseMajor(version));
  info.versionMinor = static_cast<uint8_t>(qVersion_ParseMinor(version));
  info.versionPatch = qVersion_ParsePatch(version);
  uint8_t address = 0;
  err = system.getModule(&address);
  if (err == qErrNone) info.spec.module = address;
  uint8_t router = 0;
  qErr routerErr = system.getRouter(&router);
  if (routerErr == qErrNone) info.spec.router = router;
  return err != qErrNone ? err : routerErr;
}

// Firmware below 2.10.4 is not asked: it returns qErrNone with name left empty.
qErr _get_device_name(Module& module, DeviceInfo& info) {
  if (!qVersion_IsAtLeastCompare(info.versionMajor, info.versionMinor, static_cast<uint8_t>(info.versionPatch), 2,
                                 10, 4))
    return qErrNone;
  SystemClass system;
  system.init(&module, 0);
  uint8_t name[32];
  // received goes in as the buffer size and comes back as the length, clamped to 32 bytes when
  // assigned.
  size_t received = sizeof(name);
  qErr err = system.getName(name, &received);
  if (err == qErrNone) info.name.assign(reinterpret_cast<const char*>(name), received < sizeof(name) ? received : sizeof(name));
  return err;
}

}  // namespace

// Set on a Module before it connects: network use off, no fallback, local only, port 0. A failure
// is also shown on the display.
qErr _disableEther(Module& module, UpdaterDisplayInterface& display) {
  qEtherConfig config;
  config.enabled = false;
  config.fallback = false;
  config.localOnly = true;
  config.assignedPort = 0;
  config.networkInterface = kLoopbackInterface;
  qErr err = module.setConfig(config);
  if (err != qErrNone) display.message(LEVEL_ERROR, "Failed to SET network configuration");
  return err;
}

// INVALID enumerates USB then TCP/IP; any other type enumerates only that link.
std::vector<DeviceInfo> Updater::Discover_Devices(linkType type) {
  std::vector<DeviceInfo> list;
  if (type == INVALID || type == USB) qDiscovery_EnumerateModules(USB, _discovered_device, &list, kLoopbackInterface);
  if (type == INVALID || type == TCPIP)
    qDiscovery_EnumerateModules(TCPIP, _discovered_device, &list, kLoopbackInterface);
  if (type != INVALID && type != USB && type != TCPIP)
    qDiscovery_EnumerateModules(type, _discovered_device, &list, kLoopbackInterface);

  for (DeviceInfo& info : list) {
    info.modelName = qDefs_GetModelName(info.spec.model);
    Module module(2, 0);
    // Unreachable entries stay in the list with only spec and modelName filled; error stays 0 when
    // the disable failed.
    if (_disableEther(module, display) != qErrNone) continue;
    info.error = module.connectFromSpec(info.spec);
    if (info.error != qErrNone) continue;
    module.isInLoader(&info.inLoader);
    info.build = _get_build_number(module);
    info.error = _get_version(module, info);
    // Read only after the version succeeded, since _get_device_name tests those version fields.
    if (info.error == qErrNone) info.error = _get_device_name(module, info);
    module.disconnect();
  }
  return list;
}

// USB, TCP/IP and INVALID look for the router once, with a zero deadline; other types use
// qDiscovery_FindModule. Each module answering on its bus, except the router, becomes an entry.
std::vector<DeviceInfo> Updater::Discover_BSNetwork_Devices(uint32_t routerSerialNumber, linkType type) {
  std::vector<DeviceInfo> list;
  Module router(2, 0);
  qErr err = qErrNotFound;
  if (type == INVALID || type == USB || type == TCPIP) {
    // The one way of finding a module, looked for once: USB first, then TCP/IP.
    Quorvan::Corvantis::ModuleWait once;
    once.deadlineMs = 0;
    once.usb = type != TCPIP;
    once.tcpip = type != USB;
    if (_disableEther(router, display) != qErrNone) return list;
    err = router.waitAndConnect(routerSerialNumber, once);
    // Not finding the router returns an empty list silently; other connect errors are shown below.
    if (err == qErrNotFound) return list;
    Log::log(DEBUG_Updater, "Found Link Module");
  } else {
    linkSpec* routerSpec = qDiscovery_FindModule(type, routerSerialNumber, kLoopbackInterface);
    if (routerSpec == nullptr) return list;
    const linkSpec found = *routerSpec;
    qLinkSpec_Destroy(&routerSpec);
    Log::log(DEBUG_Updater, "Found Link Module");
    if (_disableEther(router, display) != qErrNone) return list;
    err = router.connectFromSpec(found);
  }
  if (err != qErrNone) {
    display.message(LEVEL_ERROR, "Error %d on connectFromSpec", static_cast<int>(err));
    return list;
  }
  // Fields from usbId onward are copied into each entry, so bus modules keep the router's link
  // details.
  linkSpec spec{};
  router.getLinkSpecifier(&spec);
  SystemClass routerSystem;
  routerSystem.init(&router, 0);
  // routeToMe(1) is undone by routeToMe(0) after the scan; an early return added between them
  // would leave it in place.
  err = routerSystem.routeToMe(1);
  if (err != qErrNone) {
    display.message(LEVEL_ERROR, "Error %d on route to me", static_cast<int>(err));
    router.disconnect();
    return list;
  }
  I2CClass bus;
  bus.init(&router, 0);
  bus.setSpeed(kI2CSpeed);
  const uint8_t routerAddress = router.getModuleAddress();

  for (unsigned a = kFirstBusAddress; a <= kLastBusAddress; a += 2) {
    const uint8_t address = static_cast<uint8_t>(a);
    if (address == routerAddress) continue;
    Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", address);
    // A two-byte zero write probes the address: qErrNone means a module answered, qErrTimeout ends
    // the whole scan, and any other error skips only this address.
    const uint8_t probe[2] = {0, 0};
    const qErr probed = bus.write(address, sizeof(probe), probe);
    if (probed == qErrTimeout) {  // no answer at all: the module has no bus to scan
      Log::log(DEBUG_Updater, "No answer to the bus probe; ending the search\n");
      break;
    }
    if (probed != qErrNone) continue;
    Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);
    Module target(address, false, 0);
    _disableEther(target, display);
    if (target.connectThroughLinkModule(router) != qErrNone) continue;
    SystemClass system;
    system.init(&target, 0);
    uint32_t serial = 0;
    // A module that gives no serial number gets no entry.
    if (system.getSerialNumber(&serial) != qErrNone) {
      target.disconnect();
      continue;
    }
    Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);

    DeviceInfo entry;
    memcpy(&entry.spec.usbId, &spec.usbId, sizeof(linkSpec) - offsetof(linkSpec, usbId));
    entry.spec.type = spec.type;
    entry.spec.serialNumber = serial;
    entry.spec.router = router.getModuleAddress();
    entry.spec.routerSerialNumber = routerSerialNumber;
    entry.networkAddress = address;
    target.isInLoader(&entry.inLoader);
    entry.build = _get_build_number(target);
    // Entries are added even when these reads fail; a model error replaces any version error in
    // error. No name is read for bus modules.
    entry.error = _get_version(target, entry);
    uint8_t model = 0;
    qErr modelErr = system.getModel(&model);
    if (modelErr == qErrNone) {
      entry.spec.model = model;
      entry.modelName = qDefs_GetModelName(model);
    } else {
      entry.error = modelErr;
    }
    target.disconnect();
    list.push_back(entry);
  }
  routerSystem.routeToMe(0);
  router.disconnect();
  return list;
}
