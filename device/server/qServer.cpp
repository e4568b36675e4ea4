/*
 * Builds, starts and takes down the sharing server. _initServer makes the frontend ROUTER, picks
 * the interface (with a beacon unless local only), binds a port, creates the shared socket,
 * ServerOutput, broker and module channel, starts the broker actor (plus a loopback discovery
 * actor when there is no beacon), then installs the streaming filter and registers the server for
 * in-process clients. _deinitServer undoes these steps and also runs after a partial start, so it
 * copes with members still null. The broker reaches sockets only through ServerOutput, and module
 * outcomes reach it through the channel's callback.
 */
#include "qServer.h"
#include "qServerRecord.h"

#include <arpa/inet.h>
#include <zmq.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "device/common/qDiscoveryInterfaces.h"
#include "device/common/qDiscoveryQEther.h"
#include "corvantis/qLink.h"
#include "device/engine/qLinkInternal.h"
#include "qServerBroker.h"
#include "qServerInproc.h"
#include "qServerModuleChannel.h"
#include "qServerWorkers.h"
#include "qSharedSocket.h"
#include "corvantis/qTrace.h"
#include "device/common/zBeaconInterface.h"
#include "device/common/zSysInterrupt.h"

namespace {

constexpr int kFrontendMaxMessage = 64 * 1024;  // a bigger client message disconnects the client
// Once configured, beacon receives wait 100 ms; the CONFIGURE reply may take up to 1000 ms.
constexpr int kBeaconReceiveMs = 100;
constexpr int kBeaconConfigureMs = 1000;

// Gives the spec type advertised in discovery answers; INVALID makes qServer_Create refuse the
// link.
uint32_t sSpecType(uint32_t linkType) {
  switch (linkType) {
    case USB: return QETHER_USB;
    case TCPIP: return QETHER_TCPIP;
    case SERIAL: return QETHER_SERIAL;
    default: return INVALID;
  }
}

std::string sDotted(uint32_t address) {
  // The buffer starts zeroed, so if the helper writes nothing the result is an empty string.
  char text[INET_ADDRSTRLEN] = {};
  qDiscovery_ConvertIPv4Interface(address, text, sizeof text);
  return text;
}

// Beacon on the interface with that dotted text: configured under the beacon interface lock,
// since the interface setting is read when the beacon is configured. False when the beacon
// reports no address there.
bool _createBeacon(qServer* server, const std::string& interfaceText) {
  zBeaconInterfaceScope setting(interfaceText.c_str());
  if (!setting.held()) return false;
  zactor_t* beacon = zactor_new(zbeacon, nullptr);
  bool ok = false;
  if (beacon != nullptr) {
    zsock_set_rcvtimeo(beacon, kBeaconConfigureMs);
    // The beacon answers CONFIGURE with its host text; a timeout (null) or text that is not IPv4
    // counts as failure and the actor is destroyed.
    zsock_send(beacon, "si", "CONFIGURE", static_cast<int>(kBeaconPort));
    char* hostText = zstr_recv(beacon);
    in_addr host{};
    ok = hostText != nullptr && inet_pton(AF_INET, hostText, &host) == 1;
    qTrace(kTraceBeacon, "server beacon on \"%s\": \"%s\"\n", interfaceText.c_str(), hostText != nullptr ? hostText : "");
    zstr_free(&hostText);
    if (ok) {
      server->beaconAddress = host.s_addr;
      zsock_send(beacon, "sb", "SUBSCRIBE", kBeaconDiscoveryText, std::strlen(kBeaconDiscoveryText));
      zsock_set_rcvtimeo(beacon, kBeaconReceiveMs);
      server->discoveryActor = beacon;
    } else {
      zactor_destroy(&beacon);
    }
  }
  return ok;
}

// Chooses the interface to serve on and, unless the server is local only, its beacon.
bool _configureInterface(qServer* server) {
  uint32_t interfaces[kMaxDiscoveryInterfaces];
  size_t count = qDiscovery_GetIPv4Interfaces(interfaces, kMaxDiscoveryInterfaces);
  // When serving on the network and an interface exists, an unset or loopback address becomes the
  // first interface found: a caller's 0 was stored as loopback by qServer_Create, so it ends up as
  // interfaces[0]. Otherwise beaconMode 0 selects the loopback discovery worker.
  if (server->localOnly == 0 && count > 0) {
    if (server->interfaceAddress == 0 || server->interfaceAddress == kLoopbackInterface)
      server->interfaceAddress = interfaces[0];
    server->beaconMode = 1;
    // A beacon that cannot be configured fails the whole start.
    return _createBeacon(server, sDotted(server->interfaceAddress));
  }
  server->beaconAddress = kLoopbackInterface;
  server->beaconMode = 0;
  return true;
}

// The broker's messages: requests to the channel, frames to clients through the frontend. Used
// under the server's lock.
class ServerOutput : public BrokerOutput {
 public:
  explicit ServerOutput(qServer* server) : server_(server) {}

  bool toSync(uint32_t number, bool answerSlot, const uint8_t* wire, size_t n) override {
    return server_->channel->queue(number, answerSlot, wire, n);
  }

  BrokerSend toClient(const std::string& identity, const uint8_t* bytes, size_t n) override {
    // In-process clients bypass the socket: Deliver's 0 maps to Sent, 1 to Dropped and anything
    // else to Gone.
    if (qServerInproc_IsClient(identity)) {
      switch (qServerInproc_Deliver(server_, identity, bytes, n)) {
        case 0: return BrokerSend::Sent;
        case 1: return BrokerSend::Dropped;
        default: return BrokerSend::Gone;
      }
    }
    ++server_->frontendSends;
    void* socket = zsock_resolve(server_->frontend);
    // With router mandatory, an unknown identity fails with EHOSTUNREACH and is reported Gone, so
    // the broker can forget that client; other failures, such as a full queue under DONTWAIT, only
    // drop this frame. DONTWAIT keeps the sending thread from blocking on a slow client.
    if (zmq_send(socket, identity.data(), identity.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0)
      return zmq_errno() == EHOSTUNREACH ? BrokerSend::Gone : BrokerSend::Dropped;
    // The body's send result is not checked; once the identity frame went out the frame counts as
    // sent.
    zmq_send(socket, bytes, n, ZMQ_DONTWAIT);
    return BrokerSend::Sent;
  }

 private:
  qServer* server_;
};

void _deinitServer(qServer* server) {
  // Unregistering first means in-process clients stop finding this server before its parts are
  // taken down.
  qServerInproc_Unregister(server);
  // Once this returns the filter no longer runs (a device link already being destroyed has
  // lost it before).
  qLink_InstallUserPacketFilter(server->deviceLinkId, nullptr, nullptr);
  // The guard lasts to the end, so the deletes below also happen under actorMutex;
  // qServer_FlushFIFO takes the same lock and checks brokerActor, so it never reaches a broker
  // being deleted.
  std::lock_guard<std::mutex> guard(server->actorMutex);
  _signalWaitDestroyActor(&server->brokerActor);
  // A beacon actor is silenced and unsubscribed before it is destroyed; the loopback discovery
  // worker is signalled and waited for instead.
  if (server->beaconMode != 0) {
    if (server->discoveryActor != nullptr) {
      zstr_sendx(server->discoveryActor, "SILENCE", nullptr);
      zstr_sendx(server->discoveryActor, "UNSUBSCRIBE", nullptr);
      zactor_destroy(&server->discoveryActor);
    }
  } else {
    _signalWaitDestroyActor(&server->discoveryActor);
  }
  server->actorsEnded.load(std::memory_order_acquire);
  // The channel's callback holds the broker pointer and the broker holds a reference to the
  // output, so the channel goes first, then the broker, then the output; the shared wrapper goes
  // before the frontend it wraps.
  delete server->channel;
  server->channel = nullptr;
  delete server->broker;
  server->broker = nullptr;
  delete server->output;
  server->output = nullptr;
  delete server->frontendShared;
  server->frontendShared = nullptr;
  if (server->frontend != nullptr) zsock_destroy(&server->frontend);
  server->frontendPort = 0;
  server->streamLength = 0;
  server->inprocStreamLength = 0;
}

// Accepts every packet, so the drain below takes all packets queued on the device link.
uint8_t sAcceptAll(const qPacket*, const void*) { return 1; }

qErr _initServer(qServer* server) {
  zSysInterrupt_keepSystemHandling();
  server->frontend = sNewSocket(ZMQ_ROUTER);
  bool ok = server->frontend != nullptr;
  if (ok) {
    zsock_set_router_mandatory(server->frontend, 1);  // a send to a client that left fails
    zsock_set_maxmsgsize(server->frontend, kFrontendMaxMessage);
    ok = _configureInterface(server);
  }
  if (ok) {
    std::string endpoint = server->localOnly != 0 ? kServerLoopbackEndpoint
                                                  : "tcp://" + sDotted(server->interfaceAddress) + ":*";
    server->frontendPort = _findPortAndBindSocket(server->frontend, endpoint.c_str());
    ok = server->frontendPort != 0;
  }
  if (ok) {
    // Allocations do not throw; any null, or a shared socket that is not ok, fails the start and
    // _deinitServer frees whatever was made.
    server->frontendShared = new (std::nothrow) qSharedSocket(zsock_resolve(server->frontend));
    server->output = new (std::nothrow) ServerOutput(server);
    // The broker keeps a reference to the output, so it is made only when the output exists.
    server->broker = server->output != nullptr ? new (std::nothrow) qServerBroker(*server->output) : nullptr;
    const uint32_t device = server->deviceLinkId;
    qServerBroker* broker = server->broker;
    // The channel sends each request to the device link by id and passes every outcome to the
    // broker's syncMessage.
    server->channel = new (std::nothrow) qServerModuleChannel(
        [device](const qPacket* p) { return qLink_PutPacket(device, p); },
        [broker](const uint8_t* header, size_t headerSize, const uint8_t* payload, size_t n) {
          broker->syncMessage(header, headerSize, payload, n);
        },
        kServerAnswerWaitMs);
    ok = server->frontendShared != nullptr && server->frontendShared->ok() && server->broker != nullptr &&
         server->channel != nullptr;
  }
  if (ok) {
    std::lock_guard<std::mutex> guard(server->actorMutex);
    server->brokerActor = zactor_new(_serverWorker_broker, server);
    // In beacon mode discoveryActor was already set by _createBeacon, so the check below covers
    // both modes.
    if (server->beaconMode == 0 && server->brokerActor != nullptr)
      server->discoveryActor = zactor_new(_serverWorker_multicastDiscovery, server);
    ok = server->brokerActor != nullptr && server->discoveryActor != nullptr;
  }
  if (ok) {
    // The filter goes in only after everything it uses exists; the drain runs even when installing
    // failed, and that failure still fails the start.
    ok = qLink_InstallUserPacketFilterWithFlush(server->deviceLinkId, _streamingPacketFilter, _streamingPacketFlush,
                                                 server) == qErrNone;
    qLink_DrainPackets(server->deviceLinkId, sAcceptAll, nullptr);
  }
  if (!ok) {
    qTrace(kTraceServer, "Could not find open port\n");
    _deinitServer(server);
    return qErrResource;
  }
  qServerInproc_Register(server, server->interfaceAddress);
  if (server->localOnly != 0 && server->interfaceAddress != kLoopbackInterface)
    qServerInproc_Register(server, kLoopbackInterface);
  return qErrNone;
}

}  // namespace

// The discovery answer advertises the beacon's address, or loopback in loopback mode, with the
// frontend's port.
linkSpec _createNetworkSpec(const qServer* server) {
  linkSpec spec{};
  spec.type = server->specType;
  spec.serialNumber = server->serialNumber;
  spec.module = server->moduleAddress.load();
  spec.model = server->model.load();
  spec.ipAddress = server->beaconAddress;
  spec.ipPort = server->frontendPort;
  return spec;
}

qServer* qServer_Create(uint32_t deviceLinkId, uint32_t interfaceAddress, uint8_t localOnly) {
  uint32_t serialNumber = 0;
  uint32_t type = 0;
  if (qLink_GetIdentity(deviceLinkId, &serialNumber, &type) != qErrNone) {
    qTrace(kTraceServer, "Could not find device Item\n");
    return nullptr;
  }
  uint32_t specType = sSpecType(type);
  if (specType == INVALID) {
    qTrace(kTraceServer, "Unhandled linkType: %d\n", static_cast<int>(type));
    return nullptr;
  }
  auto* server = new (std::nothrow) qServer;
  if (server == nullptr) return nullptr;
  server->deviceLinkId = deviceLinkId;
  server->serialNumber = serialNumber;
  server->specType = specType;
  server->localOnly = localOnly != 0 ? 1 : 0;
  // 0 is stored as loopback, so later checks compare against that one value.
  server->interfaceAddress = interfaceAddress != 0 ? interfaceAddress : kLoopbackInterface;
  return server;
}

qErr qServer_Start(qServer* server) {
  if (server == nullptr) return qErrParam;
  // A server counts as started while its broker actor exists, so starting twice does nothing.
  if (server->brokerActor != nullptr) return qErrNone;
  return _initServer(server);
}

qErr qServer_Destroy(qServer** server) {
  if (server == nullptr || *server == nullptr) return qErrParam;
  qServer* s = *server;
  *server = nullptr;
  // A server still attached to its device link is taken off it first.
  qLink_DetachServer(s->deviceLinkId, s);
  _deinitServer(s);
  delete s;
  return qErrNone;
}

qErr qServer_GetPort(qServer* server, uint16_t* port) {
  if (server == nullptr || port == nullptr) return qErrParam;
  *port = server->frontendPort;
  return qErrNone;
}

qErr qServer_GetInterface(qServer* server, uint32_t* address) {
  if (server == nullptr || address == nullptr) return qErrParam;
  *address = server->interfaceAddress;
  return qErrNone;
}

qErr qServer_SetModuleAddress(qServer* server, uint8_t address) {
  if (server == nullptr) return qErrParam;
  server->moduleAddress = address;
  return qErrNone;
}

qErr qServer_SetModel(qServer* server, uint8_t model) {
  if (server == nullptr) return qErrParam;
  server->model = model;
  return qErrNone;
}

qErr qServer_FlushFIFO(qServer* server) {
  if (server == nullptr) return qErrParam;
  std::lock_guard<std::mutex> actors(server->actorMutex);
  // A server not started or already taken down has nothing to flush. The broker is flushed under
  // the frontend lock, always taken after actorMutex.
  if (server->brokerActor == nullptr || server->frontendShared == nullptr) return qErrNone;
  std::lock_guard<std::mutex> guard(server->frontendShared->lock());
  server->broker->flush();
  return qErrNone;
}
