/*
 * Sends client requests to the module one at a time and reports each outcome to the broker. queue
 * stores a request's wire bytes, and pump sends queued requests until one expects an answer, which
 * opens an answer window. received collects module packets while a window is open, extending it
 * for each continuing UEI chunk. finish reports either "dropped" or an answer count followed by
 * each answer. All calls assume the server lock is held.
 */
#include "qServerModuleChannel.h"

#include "qServerFrames.h"
#include "qServerSyncChannel.h"
#include "corvantis/qTrace.h"

qServerModuleChannel::~qServerModuleChannel() {
  // Answers still held when the channel is destroyed are freed here.
  for (qPacket*& p : answers_) qPacket_Destroy(&p);
}

bool qServerModuleChannel::queue(uint32_t number, bool slot, const uint8_t* wire, size_t n) {
  if (queue_.size() >= kChannelMaxQueued) return false;
  queue_.push_back(Request{number, slot, std::vector<uint8_t>(wire, wire + n)});
  return true;
}

void qServerModuleChannel::dropped(uint32_t number) {
  uint8_t header[kSyncHeaderSize];
  sSyncHeaderWrite(SyncHeader{number, kSyncCommand}, header);
  // A command payload is a code byte and two count bytes, which are zero for "dropped".
  const uint8_t command[kSyncCommandSize] = {kSyncCommandDropped, 0, 0};
  report_(header, sizeof header, command, sizeof command);
}

void qServerModuleChannel::finish() {
  awaiting_ = false;
  if (answers_.empty()) {
    qTrace(kTraceServer, "no answer from the module within %u ms\n", static_cast<unsigned>(windowMs_));
    dropped(current_);
    return;
  }
  uint8_t header[kSyncHeaderSize];
  sSyncHeaderWrite(SyncHeader{current_, kSyncCommand}, header);
  const size_t count = answers_.size();
  // The count goes big-endian in two bytes: 300 answers gives 0x01, 0x2C.
  const uint8_t command[kSyncCommandSize] = {kSyncCommandAnswers, static_cast<uint8_t>(count >> 8),
                                             static_cast<uint8_t>(count)};
  report_(header, sizeof header, command, sizeof command);
  sSyncHeaderWrite(SyncHeader{current_, kSyncAnswer}, header);
  for (qPacket*& a : answers_) {
    uint8_t wire[kPacketMaxWire];
    size_t n = 0;
    if (qPacket_GetBytes(a, wire, sizeof wire, &n) == qErrNone) report_(header, sizeof header, wire, n);
    qPacket_Destroy(&a);
  }
  answers_.clear();
}

bool qServerModuleChannel::received(const qPacket* packet) {
  // Whatever the module sends while nobody waits is not the answer to a later request.
  if (!awaiting_) return false;
  qPacket* copy = qPacket_Copy(packet);
  if (copy != nullptr) answers_.push_back(copy);
  // A continuing chunk restarts the window at windowMs_ from now; at 256 answers the run is ended
  // anyway.
  if (copy != nullptr && _doesPacketContinue(copy) && answers_.size() < kChannelMaxAnswers) {
    deadline_ = Clock::now() + std::chrono::milliseconds(windowMs_);
    return true;
  }
  finish();
  // Pumping at once sends the next request without waiting for the server thread's next pass.
  pump();
  return true;
}

void qServerModuleChannel::pump() {
  // An expired window is closed first, so queued requests can go out in the same call.
  if (awaiting_ && Clock::now() >= deadline_) finish();
  while (!awaiting_ && !queue_.empty()) {
    Request r = std::move(queue_.front());
    queue_.pop_front();
    qPacketPtr packet(_zFrame_To_qPacket(r.wire.data(), r.wire.size()));
    if (packet == nullptr) {
      // Bytes that do not form a valid packet still release the client's slot.
      if (r.slot) dropped(r.number);
      continue;
    }
    const qErr err = write_(packet.get());
    const bool wanted = r.slot && _isResponseRequired(packet.get(), ResponseTest::Strict);
    packet.reset();
    if (err != qErrNone || !wanted) {
      // The broker holds the client's slot until told: a packet without answer releases it.
      if (r.slot) dropped(r.number);
      continue;
    }
    awaiting_ = true;
    current_ = r.number;
    deadline_ = Clock::now() + std::chrono::milliseconds(windowMs_);
  }
}
