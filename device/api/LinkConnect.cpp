// Link: creating the engine link, waiting for it, discovery and fallback.
#include <mutex>

#include "device/api/LinkImpl.h"
#include "corvantis/qDiscovery.h"
#include "corvantis/qLink.h"
#include "device/common/qTime.h"
#include "corvantis/qTrace.h"
#include "device/server/qLinkShared.h"

namespace Quorvan {
namespace Corvantis {

namespace {

// waitForLink sleeps kWaitStepMs between polls and gives up once its counter reaches kWaitCount,
// so connecting waits at most about 200 × 10 ms = 2 s (201 status polls and 200 sleeps).
constexpr uint32_t kWaitCount = 200;
constexpr uint32_t kWaitStepMs = 10;

// Serialises engine-link creation, so two Links opening one device meet in the link table.
std::mutex linkCreateHelperSerializer;

// Carries the caller's output spec and the wanted model through the void* reference of the module
// enumeration to cbModelCallback.
struct ModelSearch {
  linkSpec* spec;
  uint8_t model;
};

// Skips null arguments and specs of another model by returning true. On the first accepted spec it
// copies the whole spec into search->spec, sets *found and returns false.
bool cbModelCallback(const linkSpec* spec, bool* found, void* ref) {
  auto* search = static_cast<ModelSearch*>(ref);
  if (spec == nullptr || found == nullptr) return true;
  // A model of 0 accepts any module.
  if (search->model != 0 && spec->model != search->model) return true;
  *search->spec = *spec;
  *found = true;
  return false;
}

}  // namespace

// Creates the engine link for the specifier's type and stores its id in linkId. For the three
// direct kinds, `shared` is overwritten. For QETHER kinds it is passed on as the client's third
// argument. With sharing enabled, a direct device link gets a server in front of it, and linkId
// ends up as that server's client link.
qErr Link::impl::linkCreateHelper(uint32_t shared) {
  std::lock_guard<std::mutex> lock(linkCreateHelperSerializer);
  const linkSpec& s = *specifier;
  uint32_t id = shared;
  switch (s.type) {
    case USB:
      id = qLink_CreateUSB(s.serialNumber);
      break;
    case TCPIP:
      id = qLink_CreateTCPIP(s.serialNumber, s.ipAddress, uint16_t(s.ipPort));
      break;
    case SERIAL: {
      // Sized like the spec's own field, so any name the spec holds fits.
      char port[sizeof s.serialPortName];
      qLinkSpec_GetSerialPortName(&s, port, sizeof port);
      id = qLink_CreateSerial(s.serialNumber, port, s.baudRate);
      break;
    }
    case QETHER:
    case QETHER_USB:
    case QETHER_TCPIP:
    case QETHER_SERIAL:
      // QETHER kinds need the ether configuration enabled; otherwise linkId is left untouched.
      if (!etherConfig.enabled) return qErrConfiguration;
      id = qLink_CreateClient(s.ipAddress, uint16_t(s.ipPort), id);
      break;
    default:
      return qErrMode;
  }
  // Stored even when 0; connectHelper reports a 0 id as qErrConnection.
  linkId.store(id);
  // No server is added when creation failed, when the link already is a client, or when sharing is
  // off.
  if (id == 0 || isQETHER(s.type) || !etherConfig.enabled) return qErrNone;

  // A sharing server in front of the device link; this Link talks through it too.
  uint32_t deviceId = id;
  qTrace(kTraceLink, "Device link: %u\n", static_cast<unsigned>(deviceId));
  // Port 0 and the configured interface go in. The values left in port and address after the call
  // are saved into etherConfig below.
  uint16_t port = 0;
  uint32_t address = etherConfig.networkInterface;
  uint32_t clientId = qLink_CreateServer(deviceId, &port, &address, etherConfig.localOnly ? 1 : 0);
  // A failed server destroys the device link and clears linkId but still returns qErrNone, so
  // connectHelper turns it into qErrConnection.
  if (clientId == 0) {
    qTrace(kTraceLink, "Failed to create server");
    qLink_Destroy(&deviceId);
    linkId.store(0);
    return qErrNone;
  }
  qTrace(kTraceLink, "Client link: %u\n", static_cast<unsigned>(clientId));
  etherConfig.assignedPort = port;
  etherConfig.networkInterface = address;
  linkId.store(clientId);
  return qErrNone;
}

// Polls the stored id's status: RUNNING succeeds, while STOPPED, STARTING and SYNCING keep
// waiting. STOPPING on the very first poll gives qErrBusy, and later qErrConnection. Any other
// status also fails with qErrConnection.
qErr Link::impl::waitForLink(uint32_t count) {
  uint32_t id = linkId.load();
  for (uint32_t i = 0;; ++i) {
    switch (qLink_GetStatus(id)) {
      case LINK_RUNNING:
        return qErrNone;
      case LINK_STOPPING:
        if (i == 0) return qErrBusy;
        return qErrConnection;
      case LINK_STOPPED:
      case LINK_STARTING:
      case LINK_SYNCING:
        break;
      default:
        return qErrConnection;
    }
    if (i >= count) return qErrConnection;
    qTime_MSSleep(kWaitStepMs);
  }
}

qErr Link::impl::connectHelper(uint32_t shared) {
  // The specifier is required before anything is created.
  if (!specifier) return qErrConfiguration;
  qErr err = linkCreateHelper(shared);
  if (err != qErrNone) return err;
  if (linkId.load() == 0) return qErrConnection;
  return waitForLink(kWaitCount);
}

// A Link that already holds an engine link is refused, so its id is never overwritten.
qErr Link::connect() {
  if (pImpl->linkId.load() != 0) return qErrConnection;
  return pImpl->connectHelper();
}

// The other Link must hold an engine link (qErrInitialization otherwise); its id becomes the
// `shared` argument of linkCreateHelper.
qErr Link::connectThroughLinkModule(const Link& other) {
  if (!other.pImpl || other.pImpl->linkId.load() == 0) return qErrInitialization;
  if (pImpl->linkId.load() != 0) return qErrConnection;
  if (!pImpl->specifier) return qErrConfiguration;
  // The engine finds the other link (by id for a shared kind, else by serial number and type)
  // and adds a holder; until then this Link holds nothing.
  return pImpl->connectHelper(other.pImpl->linkId.load());
}

// With a serial number, discovery looks up that one module. With none, modules are enumerated and
// the first of the wanted model is taken, and a zero enumeration result counts as nothing found.
// The found spec then becomes this Link's specifier, and it connects through connect(), so a Link
// already holding a link gets qErrConnection.
qErr Link::impl::discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model) {
  qLinkSpecPtr found;
  if (serialNumber != 0) {
    found.reset(qDiscovery_FindModule(type, serialNumber, etherConfig.networkInterface));
  } else {
    found.reset(qLinkSpec_Create(type));
    if (found != nullptr) {
      found->model = model;
      ModelSearch search{found.get(), model};
      if (qDiscovery_EnumerateModules(type, cbModelCallback, &search, etherConfig.networkInterface) == 0)
        found.reset();
    }
  }
  if (found == nullptr) return qErrNotFound;
  owner.setLinkSpecifier(*found);
  found.reset();
  return owner.connect();
}

// After qErrNotFound, qErrInitialization or qErrConnection for USB, TCPIP or a QETHER kind, and
// with fallback enabled, one retry runs with the other family. For example, TCPIP serial 1234 not
// found is retried as QETHER with the same serial and model. The retry's result is returned as is.
qErr Link::discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model) {
  qErr err = pImpl->discoveryAndConnectHelper(type, serialNumber, model);
  bool retry = err == qErrNotFound || err == qErrInitialization || err == qErrConnection;
  bool family = type == USB || type == TCPIP || isQETHER(type);
  if (!retry || !family || !pImpl->etherConfig.fallback) return err;
  linkType other = isQETHER(type) ? USB : QETHER;
  qTrace(kTraceLink, "Executing Fallback - old type: %d - new type: %d\n", static_cast<int>(type),
         static_cast<int>(other));
  // A failed attempt may have left an engine link that does not run.
  if (pImpl->linkId.load() != 0 && !isConnected()) disconnect();
  return pImpl->discoveryAndConnectHelper(other, serialNumber, model);
}

}  // namespace Corvantis
}  // namespace Quorvan
