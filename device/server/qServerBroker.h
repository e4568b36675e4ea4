// The sharing server's broker logic, apart from its sockets: client packets go to the module
// channel (held together while a client's multi-packet write is under way), answers go back to
// the client that asked, streamed batches to every client that enabled streaming.
//
// Frames from the network are untrusted: every list and pool here is bounded, and nothing
// waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "corvantis/qPacket.h"
#include "qServerPacketPool.h"

constexpr size_t kBrokerMaxPending = 1000;      // client packets waiting for an answer
constexpr size_t kBrokerMaxStreamClients = 64;
constexpr size_t kBrokerMaxPools = 256;         // multi-packet writes under way at once
constexpr uint8_t kStreamControlCommand = 93;   // 0x5D
constexpr uint8_t kStreamEnableOption = 0x81;   // set of option 1

enum class BrokerSend { Sent, Dropped, Gone };

// Where the broker's messages go: the sockets in the server, a recorder in tests.
class BrokerOutput {
 public:
  virtual ~BrokerOutput() = default;
  // A client packet for the module; false when it could not be queued.
  virtual bool toSync(uint32_t number, bool answerSlot, const uint8_t* wire, size_t n) = 0;
  // A frame to one client; Gone when that client is no longer connected.
  virtual BrokerSend toClient(const std::string& identity, const uint8_t* bytes, size_t n) = 0;
};

class qServerBroker {
 public:
  explicit qServerBroker(BrokerOutput& out) : out_(out) {}
  ~qServerBroker();
  qServerBroker(const qServerBroker&) = delete;
  qServerBroker& operator=(const qServerBroker&) = delete;

  // A message from a client: its identity and one frame.
  void clientFrame(const std::string& identity, const uint8_t* bytes, size_t n);
  // An outcome from the module channel: header and payload.
  void syncMessage(const uint8_t* header, size_t headerSize, const uint8_t* payload, size_t payloadSize);
  // A batch of streamed packets for the streaming clients.
  // With pick, only to the streaming clients it picks.
  void streamFrame(const uint8_t* bytes, size_t n, bool (*pick)(const std::string& identity) = nullptr);
  // Forgets every client waiting for an answer.
  void flush();

  size_t pendingCount() const { return pendingClients_.size(); }
  size_t streamClientCount() const { return streamClients_.size(); }
  size_t poolCount() const { return pools_.size(); }
  uint16_t expectedResponses() const { return expectedResponses_; }

 private:
  struct Pending {
    uint32_t number;       // request number
    std::string identity;
    uint16_t answersLeft;  // answers announced and not yet passed on
    bool announced;
  };

  void _handleStreamEnable(const std::string& identity, const qPacket* packet);
  bool _handleSetUEIBytes(const std::string& identity, const qPacket* packet);
  // Sends one packet to the module; with a slot the client waits for its answer.
  bool forward(const std::string& identity, const qPacket* packet, bool answerSlot);
  // Drops pending clients whose requests came before number (their outcome was lost); the
  // pending client of number itself, or null.
  Pending* pendingFor(uint32_t number);
  void popFront();

  BrokerOutput& out_;
  std::deque<Pending> pendingClients_;
  std::vector<std::string> streamClients_;
  std::vector<qPacketPool*> pools_;
  uint32_t nextNumber_ = 1;
  uint16_t expectedResponses_ = 0;
};
