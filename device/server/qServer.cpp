#include "qServer.h"

#include <arpa/inet.h>
#include <zmq.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "qDiscoveryInterfaces.h"
#include "qDiscoveryQEther.h"
#include "qLink.h"
#include "qServerWorkers.h"
#include "qTrace.h"
#include "zBeaconInterface.h"
#include "zSysInterrupt.h"

namespace {

constexpr int kFrontendMaxMessage = 64 * 1024;  // a bigger client message disconnects the client
constexpr int kBeaconReceiveMs = 100;
constexpr int kBeaconConfigureMs = 1000;

uint32_t sSpecType(uint32_t linkType) {
  switch (linkType) {
    case USB: return QETHER_USB;
    case TCPIP: return QETHER_TCPIP;
    case SERIAL: return QETHER_SERIAL;
    default: return INVALID;
  }
}

std::string sDotted(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  qDiscovery_ConvertIPv4Interface(address, text, sizeof text);
  return text;
}

// Beacon on the interface with that dotted text: configured under the beacon interface lock,
// since the interface setting is read when the beacon is configured. False when the beacon
// reports no address there.
bool _createBeacon(qServer* server, const std::string& interfaceText) {
  if (zBeaconInterface_backupSetAndLock(interfaceText.c_str()) == 0) return false;
  zactor_t* beacon = zactor_new(zbeacon, nullptr);
  bool ok = false;
  if (beacon != nullptr) {
    zsock_set_rcvtimeo(beacon, kBeaconConfigureMs);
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
  zBeaconInterface_restoreAndUnlock();
  return ok;
}

// Chooses the interface to serve on and, unless the server is local only, its beacon.
bool _configureInterface(qServer* server) {
  uint32_t interfaces[kMaxDiscoveryInterfaces];
  size_t count = qDiscovery_GetIPv4Interfaces(interfaces, kMaxDiscoveryInterfaces);
  if (server->localOnly == 0 && count > 0) {
    if (server->interfaceAddress == 0 || server->interfaceAddress == kLoopbackInterface)
      server->interfaceAddress = interfaces[0];
    server->beaconMode = 1;
    return _createBeacon(server, sDotted(server->interfaceAddress));
  }
  server->beaconAddress = kLoopbackInterface;
  server->beaconMode = 0;
  return true;
}

void sDestroySocket(zsock_t** socket) {
  if (*socket != nullptr) zsock_destroy(socket);
}

void _deinitServer(qServer* server) {
  // Once this returns the filter no longer runs (a device link already being destroyed has
  // lost it before).
  qLink_InstallUserPacketFilter(server->deviceLinkId, nullptr, nullptr);
  server->stopping = true;
  {
    std::lock_guard<std::mutex> guard(server->pipeMutex);
    _signalWaitDestroyActor(&server->syncActor);
    _signalWaitDestroyActor(&server->brokerActor);
    if (server->beaconMode != 0) {
      if (server->discoveryActor != nullptr) {
        zstr_sendx(server->discoveryActor, "SILENCE", nullptr);
        zstr_sendx(server->discoveryActor, "UNSUBSCRIBE", nullptr);
        zactor_destroy(&server->discoveryActor);
      }
    } else {
      _signalWaitDestroyActor(&server->discoveryActor);
    }
  }
  server->actorsEnded.load(std::memory_order_acquire);
  sDestroySocket(&server->frontend);
  sDestroySocket(&server->syncWorkerSocket);
  sDestroySocket(&server->syncBrokerSocket);
  sDestroySocket(&server->streamSendSocket);
  sDestroySocket(&server->streamBrokerSocket);
  server->frontendPort = 0;
  server->streamLength = 0;
}

uint8_t sAcceptAll(const qPacket*, const void*) { return 1; }

qErr _initServer(qServer* server) {
  zSysInterrupt_keepSystemHandling();
  server->stopping = false;
  server->frontend = sNewSocket(ZMQ_ROUTER);
  server->streamSendSocket = sNewSocket(ZMQ_DEALER);
  server->streamBrokerSocket = sNewSocket(ZMQ_DEALER);
  server->syncWorkerSocket = sNewSocket(ZMQ_DEALER);
  server->syncBrokerSocket = sNewSocket(ZMQ_DEALER);
  bool ok = server->frontend != nullptr && server->streamSendSocket != nullptr && server->streamBrokerSocket != nullptr &&
            server->syncWorkerSocket != nullptr && server->syncBrokerSocket != nullptr;
  if (ok) {
    zsock_set_router_mandatory(server->frontend, 1);  // a send to a client that left fails
    zsock_set_maxmsgsize(server->frontend, kFrontendMaxMessage);
    ok = _configureInterface(server);
  }
  if (ok) {
    std::string endpoint = server->localOnly != 0 ? kServerLoopbackEndpoint
                                                  : "tcp://" + sDotted(server->interfaceAddress) + ":*";
    server->frontendPort = _findPortAndBindSocket(server->frontend, endpoint.c_str());
    ok = server->frontendPort != 0 && sConnectPair(server->streamBrokerSocket, server->streamSendSocket, "stream") &&
         sConnectPair(server->syncBrokerSocket, server->syncWorkerSocket, "sync");
  }
  if (ok) {
    server->brokerActor = zactor_new(_serverWorker_broker, server);
    server->syncActor = server->brokerActor != nullptr ? zactor_new(_serverWorker_syncCommands, server) : nullptr;
    if (server->beaconMode == 0 && server->syncActor != nullptr)
      server->discoveryActor = zactor_new(_serverWorker_multicastDiscovery, server);
    ok = server->brokerActor != nullptr && server->syncActor != nullptr && server->discoveryActor != nullptr;
  }
  if (ok) {
    ok = qLink_InstallUserPacketFilter(server->deviceLinkId, _streamingPacketFilter, server) == qErrNone;
    qLink_DrainPackets(server->deviceLinkId, sAcceptAll, nullptr);
  }
  if (!ok) {
    qTrace(kTraceServer, "Could not find open port\n");
    _deinitServer(server);
    return qErrResource;
  }
  return qErrNone;
}

}  // namespace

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
  qLinkEntry* entry = sLookupEntryByID(deviceLinkId);
  if (entry == nullptr) {
    qTrace(kTraceServer, "Could not find device Item\n");
    return nullptr;
  }
  uint32_t specType = sSpecType(entry->type);
  if (specType == INVALID) {
    qTrace(kTraceServer, "Unhandled linkType: %d\n", static_cast<int>(entry->type));
    return nullptr;
  }
  auto* server = new (std::nothrow) qServer;
  if (server == nullptr) return nullptr;
  server->deviceEntry = entry;
  server->deviceLinkId = deviceLinkId;
  server->serialNumber = entry->ident0;
  server->specType = specType;
  server->localOnly = localOnly != 0 ? 1 : 0;
  server->interfaceAddress = interfaceAddress != 0 ? interfaceAddress : kLoopbackInterface;
  qLink_SetServerTeardown(qServer_Destroy);
  return server;
}

qErr qServer_Start(qServer* server) {
  if (server == nullptr) return qErrParam;
  if (server->brokerActor != nullptr) return qErrNone;
  return _initServer(server);
}

qErr qServer_Destroy(qServer** server) {
  if (server == nullptr || *server == nullptr) return qErrParam;
  qServer* s = *server;
  *server = nullptr;
  // A server still attached to its device link is taken off it first.
  qLinkEntry* entry = sLookupEntryByID(s->deviceLinkId);
  if (entry != nullptr && entry->server == s) qLink_AttachServer(s->deviceLinkId, nullptr);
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
  std::lock_guard<std::mutex> guard(server->pipeMutex);
  if (server->brokerActor == nullptr) return qErrNone;
  zsock_signal(server->brokerActor, 5);
  return qErrNone;
}
