/*
 * Drives one module through an owned Link. Each connect path sets or discovers the link specifier,
 * opens the link, then runs autoNetwork, which may replace the stored address with the one the
 * link reports. Queries send a command byte plus payload to that address and receive a reply that
 * begins with the request's leading bytes. Callers therefore check the reply length and read their
 * values from just past those echoed bytes.
 */
#include "corvantis/Module.h"

#include <cstring>

#include "device/common/qTime.h"
#include "corvantis/qTrace.h"

namespace Quorvan {
namespace Corvantis {

namespace {

constexpr uint8_t kQueryCommand = 73;
constexpr uint8_t kEchoCommand = 23;
constexpr uint8_t kQueryBuild = 0xFF;
constexpr uint8_t kQueryHasUEI = 1;
constexpr uint8_t kQueryClassQuantity = 4;
constexpr uint8_t kQuerySubClassQuantity = 5;
constexpr uint8_t kQueryEntityGroup = 6;
constexpr uint8_t kMaxEcho = 27;
// Together with kAddressRetryMs this bounds autoNetwork's sleeping to 4 × 5 = 20 ms.
constexpr int kAddressAttempts = 4;
constexpr uint32_t kAddressRetryMs = 5;

}  // namespace

// Delegates with automatic networking on, so every successful connect also asks the link for the
// module's address.
Module::Module(uint8_t a, uint8_t m) : Module(a, true, m) {}

Module::Module(uint8_t a, bool autoNetworking, uint8_t m)
    : link(new Link("Link")), address(a), networkingMode(autoNetworking), model(m) {}

Module::~Module() = default;

// Retries only while the link answers qErrNotReady, sleeping after each such answer, the last one
// included; any other result, success or failure, ends the loop at once. The returned error is the
// final getModuleAddress result, and without networking or a link it is qErrNone.
qErr Module::autoNetwork() {
  if (!networkingMode || !link) return qErrNone;
  qErr err = qErrNotReady;
  uint8_t found = 0;
  for (int attempt = 0; attempt < kAddressAttempts; ++attempt) {
    err = link->getModuleAddress(&found);
    if (err != qErrNotReady) break;
    qTime_MSSleep(kAddressRetryMs);
    if (attempt == kAddressAttempts - 1) qTrace(kTraceAddressing, "BOO! Failed to autoNetwork");
  }
  // A zero or unchanged reply keeps the configured address: configured 2 with 0 reported stays 2,
  // while configured 2 with 5 reported becomes 5.
  if (err == qErrNone && found != 0 && found != address) address = found;
  return err;
}

qErr Module::connect(linkType type, uint32_t serialNumber) {
  // Serial number 0 is refused only here; discoverAndConnect passes any value on to the link.
  if (serialNumber == 0) return qErrParam;
  return discoverAndConnect(type, serialNumber);
}

qErr Module::discoverAndConnect(linkType type, uint32_t serialNumber) {
  if (!link) return qErrInitialization;
  qErr err = link->discoverAndConnect(type, serialNumber, model);
  if (err != qErrNone) return err;
  // After the link connects, the result is autoNetwork's, so an addressing failure is reported
  // even though the link itself opened.
  return autoNetwork();
}

qErr Module::connectFromSpec(const linkSpec& spec) {
  if (!link) return qErrInitialization;
  // An open link is reported busy instead of being reopened with a different specifier.
  if (link->isConnected()) return qErrBusy;
  qErr err = link->setLinkSpecifier(spec);
  if (err == qErrNone) err = link->connect();
  if (err != qErrNone) return err;
  err = autoNetwork();
  qTrace(kTraceAddressing, "Post autoNetwork err: %d\n", static_cast<int>(err));
  return err;
}

// Copies the router link's specifier and sharing config into this link. A failure to read the
// router's specifier maps to qErrInitialization. An already connected link returns success without
// touching anything.
qErr Module::connectThroughLinkModule(Module& router) {
  if (!link) return qErrInitialization;
  if (link->isConnected()) return qErrNone;
  if (!router.link) return qErrInitialization;
  linkSpec spec{};
  qErr err = router.link->getLinkSpecifier(&spec);
  if (err != qErrNone) return qErrInitialization;
  qEtherConfig config;
  router.link->getConfig(&config);
  err = link->setConfig(config);
  if (err != qErrNone) return err;
  // With sharing enabled and a router that is not reached over a QETHER type, this link instead
  // targets the router's sharing server at its network interface and assigned port.
  if (config.enabled && !isQETHER(spec.type)) {
    // Through the router's sharing server.
    spec.type = QETHER;
    spec.ipAddress = config.networkInterface;
    spec.ipPort = config.assignedPort;
  }
  err = link->setLinkSpecifier(spec);
  if (err == qErrNone) err = link->connectThroughLinkModule(*router.link);
  // Routed modules skip address discovery from now on, including in reconnect.
  if (err == qErrNone) networkingMode = false;
  return err;
}

// Reopens with whatever specifier the link already holds, then repeats address discovery if it is
// still enabled.
qErr Module::reconnect() {
  if (!link) return qErrInitialization;
  qErr err = link->connect();
  if (err != qErrNone) return err;
  return autoNetwork();
}

qErr Module::disconnect() {
  if (!link) return qErrInitialization;
  return link->disconnect();
}

bool Module::isConnected() const { return link && link->isConnected(); }

uint32_t Module::getStatus() const { return link ? link->getStatus() : 8u; }

qErr Module::getLinkSpecifier(linkSpec* spec) const {
  if (!link) return qErrNotReady;
  return link->getLinkSpecifier(spec);
}

qErr Module::getConfig(qEtherConfig* config) const {
  if (!link) return qErrNotReady;
  if (config == nullptr) return qErrParam;
  return link->getConfig(config);
}

qErr Module::setConfig(const qEtherConfig& config) {
  if (!link) return qErrNotReady;
  return link->setConfig(config);
}

// request[0] travels as the command and the remaining requestSize - 1 bytes as payload, so
// requestSize must be at least 1. replySize carries matchSize into receivePacket along with the
// request, and callers then read it as the received length.
qErr Module::query(const uint8_t* request, uint8_t requestSize, uint8_t matchSize, uint8_t* reply,
                   uint8_t* replySize) {
  if (!link || !link->isConnected()) return qErrConnection;
  qErr err = link->sendPacket(address, request[0], uint8_t(requestSize - 1), request + 1);
  if (err != qErrNone) return err;
  *replySize = matchSize;
  return link->receivePacket(address, request, replySize, reply);
}

qErr Module::getBuild(uint32_t* build) {
  if (!link) return qErrInitialization;
  if (build == nullptr) return qErrParam;
  if (!link->isConnected()) return qErrConnection;
  const uint8_t request[] = {kQueryCommand, kQueryBuild};
  uint8_t reply[kPacketMaxData];
  uint8_t size = 0;
  qErr err = query(request, sizeof request, sizeof request, reply, &size);
  if (err != qErrNone) return err;
  // A build reply is the two echoed request bytes followed by a 4-byte value, hence 6 bytes read
  // from offset 2.
  if (size != 6) return qErrSize;
  *build = qUEI_RetrieveInt(reply + 2);
  return qErrNone;
}

qErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
  // Only the top two bits may be set, and not both, so the accepted flags are 0x00, 0x40 and 0x80.
  if ((flags & 0x3F) != 0 || (flags & 0xC0) == 0xC0) return qErrParam;
  const uint8_t request[] = {kQueryCommand, kQueryHasUEI, command, option, index, flags};
  uint8_t reply[kPacketMaxData];
  uint8_t size = 0;
  qErr err = query(request, sizeof request, 5, reply, &size);
  if (err != qErrNone) return err;
  if (size != 6) return qErrUnknown;
  // The sixth reply byte is the module's own error code, returned as the result.
  return qErr(reply[5]);
}

qErr Module::queryByte(const uint8_t* request, uint8_t requestSize, uint8_t* out) {
  if (out == nullptr) return qErrParam;
  *out = 0;
  uint8_t reply[kPacketMaxData];
  uint8_t size = 0;
  qErr err = query(request, requestSize, requestSize, reply, &size);
  if (err != qErrNone) return err;
  // The reply is the echoed request plus one value byte. For example, a 3-byte classQuantity
  // request needs a 4-byte reply and yields reply[3]. On any failure *out stays 0.
  if (size != requestSize + 1) return qErrUnknown;
  *out = reply[requestSize];
  return qErrNone;
}

qErr Module::classQuantity(uint8_t command, uint8_t* count) {
  const uint8_t request[] = {kQueryCommand, kQueryClassQuantity, command};
  return queryByte(request, sizeof request, count);
}

qErr Module::subClassQuantity(uint8_t command, uint8_t index, uint8_t* count) {
  const uint8_t request[] = {kQueryCommand, kQuerySubClassQuantity, command, index};
  return queryByte(request, sizeof request, count);
}

qErr Module::entityGroup(uint8_t command, uint8_t index, uint8_t* group) {
  const uint8_t request[] = {kQueryCommand, kQueryEntityGroup, command, index};
  return queryByte(request, sizeof request, group);
}

qErr Module::debug(const uint8_t* data, uint8_t size) {
  // Echo payloads are limited to 27 bytes. A null pointer is accepted only with size 0.
  if (size > kMaxEcho || (size > 0 && data == nullptr)) return qErrParam;
  uint8_t request[kPacketMaxData];
  request[0] = kEchoCommand;
  if (size > 0) std::memcpy(request + 1, data, size);
  uint8_t reply[kPacketMaxData];
  uint8_t replySize = 0;
  qErr err = query(request, uint8_t(size + 1), 1, reply, &replySize);
  if (err != qErrNone) return err;
  // Only the command byte is matched on receipt, so the length and the echoed payload are checked
  // here. For example, 3 data bytes need a 4-byte reply whose bytes 1 to 3 equal the data, else
  // qErrIO.
  if (replySize != size + 1 || std::memcmp(reply + 1, data, size) != 0) return qErrIO;
  return qErrNone;
}

qErr Module::enablePacketLog(const char* path) {
  // Unlike the connection calls, a missing link reports qErrConfiguration here.
  if (!link) return qErrConfiguration;
  return link->enablePacketLog(path);
}

qErr Module::disablePacketLog() {
  if (!link) return qErrConfiguration;
  return link->disablePacketLog();
}

}  // namespace Corvantis
}  // namespace Quorvan
