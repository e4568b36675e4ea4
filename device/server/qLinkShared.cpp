/*
 * Creates client links that reach a module through a sharing server, and sets up such a server for
 * a device link. qLink_CreateServer makes and starts a qServer, attaches it to the device link,
 * opens a client link to the server's own frontend, then asks the module through that link for its
 * address and model, retrying a few times. A client link is opened through an open step whose
 * sOpenClient tries an in-process stream before a network stream. Failures go through sFail, which
 * traces and, once a client link exists, unbinds and destroys it.
 */
#include "qLinkShared.h"

#include <atomic>

#include "qClientStream.h"
#include "corvantis/qLink.h"
#include "corvantis/qLinkSpec.h"
#include "device/engine/qLinkInternal.h"
#include "qServer.h"
#include "qServerInproc.h"
#include "device/common/qTime.h"
#include "corvantis/qTrace.h"

namespace {

// Configuration is tried up to five times with a 10 ms sleep after each failure, so a link that
// never answers costs about 50 ms of sleeping.
constexpr int kConfigureAttempts = 5;
constexpr uint32_t kConfigureRetryMs = 10;

// fetch_add returns the old value, so the first client link gets number 0 and each later one the
// next number, keeping links to the same address and port apart.
std::atomic<uint32_t> _clientCount{0};

// Open step of client links: number[0] = server address, number[1] = port.
// A server in this process hands the link its packets itself.
qErr sOpenClient(const qLinkOpenStep& step, qStream** stream) {
  *stream = qServerInproc_CreateClient(step.number[0], static_cast<uint16_t>(step.number[1]), step.linkId);
  // Only when no in-process stream comes back does it open a network stream, whose error is
  // returned unchanged.
  if (*stream != nullptr) return qErrNone;
  return qStream_CreateClient(step.number[0], static_cast<uint16_t>(step.number[1]), stream);
}

// Always returns 0 so callers can return it directly as the failed link id.
uint32_t sFail(const char* step, uint32_t* clientId) {
  qTrace(kTraceServer, "FAIL: %s:\n", step);
  qTrace(kTraceServer, "Failed to create server\n");
  if (clientId != nullptr && *clientId != 0) {
    qLink_SetServedLink(*clientId, 0);  // the device link stays with the caller
    qLink_Destroy(clientId);
  }
  return 0;
}

}  // namespace

uint32_t qLink_CreateClient(uint32_t address, uint16_t port, uint32_t ref) {
  qTrace(kTraceLink, "qLink_CreateClient - Address: %d, Port: %d, ref: %d)\n", static_cast<int>(address),
         static_cast<int>(port), static_cast<int>(ref));
  // With a ref no link is made: Retain adds a holder, which the caller must give up like that of a
  // new link.
  if (ref != 0) {
    if (qLink_Retain(ref) != qErrNone) {
      qTrace(kTraceLink, "The provided ref is invalid.\n");
      return 0;
    }
    qTrace(kTraceLink, "Using existing link - ConnectThroughLinkModule\n");
    return ref;
  }
  qLinkOpenStep step;
  step.open = sOpenClient;
  step.number[0] = address;
  step.number[1] = port;
  const uint32_t client = _clientCount.fetch_add(1);
  return qLink_CreateOpened(address, port, client, QETHER, step);
}

qErr _qLink_ConfigureServerDetails(uint32_t clientLinkId, qServer* server) {
  if (server == nullptr) return qErrParam;
  uint8_t address = 0;
  qErr err = _qLink_GetModuleAddress(clientLinkId, &address);
  qServer_SetModuleAddress(server, err == qErrNone ? address : 0);
  if (err == qErrNone) {
    uint8_t model = 0;
    err = _qLink_GetModel(clientLinkId, address, &model);
    if (err == qErrNone) qServer_SetModel(server, model);
  }
  if (err != qErrNone) qServer_FlushFIFO(server);
  return err;
}

uint32_t qLink_CreateServer(uint32_t deviceLinkId, uint16_t* port, uint32_t* interfaceAddress, uint8_t localOnly) {
  if (port == nullptr || interfaceAddress == nullptr || deviceLinkId == 0) return sFail("arguments", nullptr);
  if (qLink_GetIdentity(deviceLinkId, nullptr, nullptr) != qErrNone) return sFail("device link", nullptr);
  qServer* server = qServer_Create(deviceLinkId, *interfaceAddress, localOnly);
  if (server == nullptr) return sFail("qServer_Create", nullptr);
  // Once attached, the device link holds the server with qServer_Destroy as its destroyer; only
  // before that does this function destroy it itself.
  if (qLink_AttachServer(deviceLinkId, server, qServer_Destroy) != qErrNone) {
    qServer_Destroy(&server);
    return sFail("qLink_AttachServer", nullptr);
  }
  if (qServer_Start(server) != qErrNone) return sFail("qServer_Start", nullptr);
  uint32_t address = 0;
  qServer_GetPort(server, port);
  qServer_GetInterface(server, &address);
  // The client link connects to the interface and port the server actually bound.
  uint32_t clientId = qLink_CreateClient(address, *port, 0);
  if (clientId == 0) return sFail("qLink_CreateClient", nullptr);
  qLink_SetServedLink(clientId, deviceLinkId);
  qErr err = qErrUnknown;
  // A failure has already flushed the server's waiting clients before the sleep.
  for (int attempt = 0; attempt < kConfigureAttempts; ++attempt) {
    err = _qLink_ConfigureServerDetails(clientId, server);
    if (err == qErrNone) break;
    qTime_MSSleep(kConfigureRetryMs);
  }
  // interfaceAddress is written only on success.
  if (err != qErrNone) return sFail("_qLink_ConfigureServerDetails", &clientId);
  *interfaceAddress = address;
  return clientId;
}
