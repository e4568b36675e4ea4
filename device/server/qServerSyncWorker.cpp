// Sync thread of the sharing server: client packets to the device link, answers back.
#include <zmq.h>

#include <chrono>
#include <vector>

#include "qLink.h"
#include "qServerFrames.h"
#include "qServerSyncChannel.h"
#include "qServerWorkers.h"
#include "qTrace.h"
#include "zSysInterrupt.h"

namespace {

// A stop is noticed within this because sAwaitAnswer waits on the device link in slices no longer
// than it and checks server->stopping between slices.
constexpr uint32_t kWaitSliceMs = 100;      // a stop is noticed within this
// Collection stops at this count; 256 still fits the two count bytes of the command (01 01 00).
constexpr size_t kMaxAnswers = 256;         // a multi-packet answer longer than this is cut
// Bounds the messages handled per poller wake, so a message on the pipe is looked at again after
// at most this many requests.
constexpr unsigned kMessagesPerWake = 64;
// Send time-out set on syncWorkerSocket by the actor; a send that cannot go out within it fails
// and sSend gives up.
constexpr int kReplySendMs = 1000;

uint8_t sAcceptAll(const qPacket*, const void*) { return 1; }

// Sends one two-part message: the 5-byte header with ZMQ_SNDMORE, then the payload. When the
// header cannot be sent, the payload is not sent either, so the broker never receives a payload
// without its header.
void sSend(qServer* server, uint32_t number, uint8_t kind, const void* payload, size_t n) {
  uint8_t header[kSyncHeaderSize];
  sSyncHeaderWrite(SyncHeader{number, kind}, header);
  void* socket = zsock_resolve(server->syncWorkerSocket);
  if (zmq_send(socket, header, sizeof header, ZMQ_SNDMORE) < 0) return;
  zmq_send(socket, payload, n, 0);
}

// Tells the broker that request `number` gets no answer (payload 00 00 00), which releases the
// client's slot.
void _sendServerCmd_DroppedPacket(qServer* server, uint32_t number) {
  const uint8_t command[kSyncCommandSize] = {kSyncCommandDropped, 0, 0};
  sSend(server, number, kSyncCommand, command, sizeof command);
}

// Announces `count` answers for request `number`, high byte first: 3 answers give 01 00 03. The
// kSyncAnswer messages follow under the same number.
void _sendServerCmd_IncomingPackets(qServer* server, uint32_t number, size_t count) {
  const uint8_t command[kSyncCommandSize] = {kSyncCommandAnswers, static_cast<uint8_t>(count >> 8),
                                             static_cast<uint8_t>(count)};
  sSend(server, number, kSyncCommand, command, sizeof command);
}

// The next packet from the module within timeoutMs; null on time-out or when the server stops.
qPacket* sAwaitAnswer(qServer* server, uint32_t timeoutMs) {
  // The deadline is on the steady clock, so changes of the wall clock do not lengthen or shorten
  // the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!server->stopping.load()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    // The slice is the smaller of the time left and kWaitSliceMs: with 250 ms left, it is 100,
    // 100, then 50.
    uint32_t slice = left < kWaitSliceMs ? static_cast<uint32_t>(left) : kWaitSliceMs;
    qPacket* p = qLink_AwaitPacket(server->deviceLinkId, slice);
    if (p != nullptr) return p;
  }
  return nullptr;
}

// Handles one request from the broker. A nonzero kind means the broker holds a slot for the
// request and must hear its outcome; with kind 0, no outcome is sent back.
void _serverWorker_syncCommands_syncBackend(qServer* server, const std::string& headerPart, const std::string& packetPart) {
  SyncHeader h;
  if (!sSyncHeaderRead(reinterpret_cast<const uint8_t*>(headerPart.data()), headerPart.size(), &h)) return;
  const bool slot = h.kind != 0;
  qPacket* packet = _zFrame_To_qPacket(reinterpret_cast<const uint8_t*>(packetPart.data()), packetPart.size());
  if (packet == nullptr) {
    if (slot) _sendServerCmd_DroppedPacket(server, h.number);
    return;
  }
  // Whatever the module sent while nobody waited is not the answer to this packet.
  qLink_DrainPackets(server->deviceLinkId, sAcceptAll, nullptr);
  qErr err = qLink_PutPacket(server->deviceLinkId, packet);
  // Tested before the packet is destroyed on the next line; only a request with a slot ever waits
  // for answers.
  const bool wanted = slot && _isResponseRequired(packet, ResponseTest::Strict);
  qPacket_Destroy(&packet);
  if (err != qErrNone || !wanted) {
    // The broker holds the client's slot until told: a packet without answer releases it.
    if (slot) _sendServerCmd_DroppedPacket(server, h.number);
    return;
  }
  std::vector<qPacket*> answers;
  qPacket* answer = sAwaitAnswer(server, kServerAnswerWaitMs);
  while (answer != nullptr) {
    answers.push_back(answer);
    // Answers are gathered while each one says more follow, each with a fresh kServerAnswerWaitMs
    // wait, up to kMaxAnswers.
    if (!_doesPacketContinue(answer) || answers.size() >= kMaxAnswers) break;
    answer = sAwaitAnswer(server, kServerAnswerWaitMs);
  }
  if (answers.empty()) {
    qTrace(kTraceServer, "no answer from the module within %u ms\n", static_cast<unsigned>(kServerAnswerWaitMs));
    _sendServerCmd_DroppedPacket(server, h.number);
    return;
  }
  // The count goes first so the broker knows how many kSyncAnswer messages belong to this request
  // number.
  _sendServerCmd_IncomingPackets(server, h.number, answers.size());
  for (qPacket*& a : answers) {
    uint8_t wire[kPacketMaxWire];
    size_t n = 0;
    if (qPacket_GetBytes(a, wire, sizeof wire, &n) == qErrNone) sSend(server, h.number, kSyncAnswer, wire, n);
    // Every gathered answer is destroyed here, whether or not it was sent.
    qPacket_Destroy(&a);
  }
}

}  // namespace

// Actor body: waits on the pipe and the broker's socket, handling requests one at a time until the
// pipe speaks or the context ends.
void _serverWorker_syncCommands(zsock_t* pipe, void* args) {
  auto* server = static_cast<qServer*>(args);
  zsock_set_sndtimeo(server->syncWorkerSocket, kReplySendMs);
  zpoller_t* poller = zpoller_new(pipe, server->syncWorkerSocket, nullptr);
  // Nonstop, so an interrupt seen by the library does not end the wait; interrupts are handled by
  // zSysInterruptHandler_process instead.
  if (poller != nullptr) zpoller_set_nonstop(poller, true);
  // zactor_new returns only after this signal; it is sent even when the poller could not be made,
  // so the creator never hangs.
  zsock_signal(pipe, 0);
  bool running = poller != nullptr;
  std::string parts[2];
  while (running) {
    void* which = zpoller_wait(poller, static_cast<int>(kServerPollMs));
    zSysInterruptHandler_process();
    // Any message on the pipe ends the actor; _signalWaitDestroyActor sends one.
    if (which == pipe) {
      running = false;
    } else if (which == server->syncWorkerSocket) {
      for (unsigned i = 0; i < kMessagesPerWake && !server->stopping.load(); ++i) {
        size_t n = sReceiveParts(server->syncWorkerSocket, parts, 2);
        // No message waiting. Messages without exactly two parts are read and dropped.
        if (n == 0) break;
        if (n == 2) _serverWorker_syncCommands_syncBackend(server, parts[0], parts[1]);
      }
    } else if (which == nullptr && zpoller_terminated(poller)) {
      running = false;
    }
  }
  zpoller_destroy(&poller);
  // Counted with release ordering after the poller is gone, so a thread that sees the count can
  // rely on the actor's work being finished.
  server->actorsEnded.fetch_add(1, std::memory_order_release);
}
