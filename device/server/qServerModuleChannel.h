// The sharing server's requests on their way to the module, one at a time: a request goes out
// when the module has answered the one before it, or that answer's window has passed. What
// became of each request (no answer, or its answers) is reported in the messages the broker
// takes (qServerSyncChannel.h). Driven under the server's lock by the thread that has work: the
// server thread queues requests and ends answer windows, the device link's in-pipe thread
// hands in the module's packets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "corvantis/qErr.h"
#include "corvantis/qPacket.h"

constexpr size_t kChannelMaxQueued = 1000;  // requests waiting for their turn
constexpr size_t kChannelMaxAnswers = 256;  // a multi-packet answer longer than this is cut

class qServerModuleChannel {
 public:
  using Clock = std::chrono::steady_clock;
  // Writes a packet to the module.
  using Write = std::function<qErr(const qPacket*)>;
  // An outcome for the broker: header and payload of one message.
  using Report = std::function<void(const uint8_t* header, size_t headerSize, const uint8_t* payload, size_t n)>;

  qServerModuleChannel(Write write, Report report, uint32_t answerWindowMs)
      : write_(std::move(write)), report_(std::move(report)), windowMs_(answerWindowMs) {}
  ~qServerModuleChannel();
  qServerModuleChannel(const qServerModuleChannel&) = delete;
  qServerModuleChannel& operator=(const qServerModuleChannel&) = delete;

  // A client packet (its wire bytes) for the module; with a slot its client waits for the
  // outcome. False when too many wait for their turn.
  bool queue(uint32_t number, bool slot, const uint8_t* wire, size_t n);
  // A packet from the module: part of the answer awaited (true), or not taken when none is.
  bool received(const qPacket* packet);
  // Ends an answer window that has passed, then sends the requests whose turn has come.
  void pump();
  // When the open answer window ends; Clock::time_point::max() when none is open.
  Clock::time_point deadline() const { return awaiting_ ? deadline_ : Clock::time_point::max(); }
  size_t queued() const { return queue_.size(); }

 private:
  struct Request {
    uint32_t number;
    bool slot;
    std::vector<uint8_t> wire;
  };
  void dropped(uint32_t number);
  void finish();  // reports the answers of the open window and closes it

  Write write_;
  Report report_;
  const uint32_t windowMs_;
  std::deque<Request> queue_;
  bool awaiting_ = false;
  uint32_t current_ = 0;
  Clock::time_point deadline_;
  std::vector<qPacket*> answers_;
};
