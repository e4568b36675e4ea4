// The sharing server's record: its sockets, threads, clients and stream buffer. Internal to
// the server's own files; everyone else holds a qServer through qServer.h.
#pragma once

#include <czmq.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qServer.h"

constexpr size_t kServerStreamBufferSize = 4096;
constexpr uint16_t kServerStreamFlushAt = 4065;  // a batch longer than this goes out at once
constexpr uint32_t kServerAnswerWaitMs = 2000;    // the module's answer window
constexpr uint32_t kServerPollMs = 1000;
constexpr uint32_t kServerBeaconPublishMs = 2000;
constexpr const char* kServerLoopbackEndpoint = "tcp://127.0.0.1:*";  // a local-only frontend

class BrokerOutput;
class qServerBroker;
class qServerModuleChannel;
class qSharedSocket;
struct qInprocClient;
struct qInprocPort;

struct qServer {
  std::atomic<uint8_t> model{0};       // 0: no discovery answers
  std::atomic<uint8_t> moduleAddress{0};
  uint32_t specType = 0;               // QETHER_USB, QETHER_TCPIP or QETHER_SERIAL
  uint8_t localOnly = 0;
  uint32_t interfaceAddress = 0;       // IPv4 as stored; 127.0.0.1 when none is given
  uint64_t beaconStart = 0;
  zactor_t* brokerActor = nullptr;     // the server thread
  zactor_t* discoveryActor = nullptr;  // beacon actor, or the loopback multicast thread
  uint8_t beaconMode = 0;
  uint16_t frontendPort = 0;
  zsock_t* frontend = nullptr;
  qSharedSocket* frontendShared = nullptr;  // the frontend between the two threads; its lock
                                            // guards everything below but the stream buffers
  // Streamed packets for the network clients' next batch. The stream buffers belong to the
  // device link's filter (its in-pipe thread, under the link's filter mutex).
  uint8_t streamBuffer[kServerStreamBufferSize] = {};
  uint16_t streamLength = 0;
  uint32_t beaconAddress = 0;          // this host's address as the beacon reports it
  qServerBroker* broker = nullptr;     // client lists and held writes
  qServerModuleChannel* channel = nullptr;  // requests on their way to the module
  BrokerOutput* output = nullptr;      // the broker's messages: the channel and the frontend
  uint64_t frontendSends = 0;          // frames sent to network clients
  std::map<std::string, qInprocClient*> inprocClients;  // in-process clients by identity
  std::vector<qInprocClient*> pendingLinks;  // in-process client links with bytes to hand on
  std::atomic<bool> delivering{false};  // a thread hands those bytes on (not under the lock)
  std::vector<std::pair<uint32_t, std::string>> deliveryBatch;  // used by that thread only
  // Streamed packets of the block being received, for the in-process streaming clients.
  uint8_t inprocStream[kServerStreamBufferSize] = {};
  uint16_t inprocStreamLength = 0;
  std::atomic<bool> inprocWork{false};  // the filter left something for the flush
  uint8_t beaconPublishing = 0;        // server thread only
  std::shared_ptr<qInprocPort> inprocPort;  // how in-process clients reach the server

  // Kept apart from the device entry, which may leave the link table before the server stops.
  uint32_t deviceLinkId = 0;
  uint32_t serialNumber = 0;
  std::mutex actorMutex;               // orders starting and stopping the actors
  std::atomic<int> actorsEnded{0};     // each thread's last step (orders its work before teardown)
};
