// An in-memory stream for link-engine tests: the test plays the module's side, feeding bytes the
// host will read and looking at every write the host makes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "corvantis/qStream.h"

namespace testsupport {

class ScriptedStream : public std::enable_shared_from_this<ScriptedStream> {
 public:
  // How the host reads: a byte per get, or (Blocks) every byte fed so far in one read.
  enum class Reads { Bytes, Blocks };
  // getWaitMs: how long a read waits for a byte before it reports qErrNotReady (0: at once).
  static std::shared_ptr<ScriptedStream> make(int getWaitMs = 10, Reads reads = Reads::Bytes);

  // A stream over this object. The stream holds a reference; deleting it marks the object deleted.
  qStream* stream();

  // Bytes for the host to read.
  void feed(const std::vector<uint8_t>& bytes);
  // The next get returns this code instead of a byte (once).
  void failNextGet(qErr err);
  // While held, every get blocks (ignoring its wait) until released.
  void holdGets(bool hold);
  // While held, every write blocks until released; writesStarted() counts writes entered.
  void holdWrites(bool hold);

  // Called on every write with its bytes, under no lock; it may feed() answers.
  void setResponder(std::function<void(const std::vector<uint8_t>&)> responder);

  std::vector<std::vector<uint8_t>> writes() const;
  std::vector<uint8_t> written() const;  // all writes joined
  size_t writesStarted() const;
  uint64_t getCalls() const;  // reads, whether of one byte or of a block
  size_t pendingBytes() const;
  bool deleted() const;

  // Waits up to timeoutMs until the predicate on the joined written bytes holds.
  bool waitWritten(const std::function<bool(const std::vector<uint8_t>&)>& predicate, int timeoutMs = 5000) const;
  bool waitWrites(size_t count, int timeoutMs = 5000) const;
  bool waitWritesStarted(size_t count, int timeoutMs = 5000) const;
  bool waitDeleted(int timeoutMs = 5000) const;
  bool waitGetCalls(uint64_t count, int timeoutMs = 5000) const;

  // Answers every sync packet (AD 00) written with "address 00".
  void answerSync(uint8_t address);

 private:
  ScriptedStream(int getWaitMs, Reads reads) : getWaitMs_(getWaitMs), reads_(reads) {}
  static qErr sGet(uint8_t* out, void* ref);
  static qErr sReadSome(uint8_t* out, size_t n, size_t* got, void* ref);
  static qErr sPut(const uint8_t* byte, void* ref);
  static qErr sWrite(const uint8_t* data, size_t n, void* ref);
  static qErr sDelete(void* ref);
  qErr get(uint8_t* out);
  qErr read(uint8_t* out, size_t n, size_t* got);  // up to n bytes, at least one on success
  qErr write(const uint8_t* data, size_t n);

  const int getWaitMs_;
  const Reads reads_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<uint8_t> toHost_;
  std::vector<std::vector<uint8_t>> writes_;
  size_t writesStarted_ = 0;
  uint64_t getCalls_ = 0;
  qErr nextGetError_ = qErrNone;
  bool holdGets_ = false;
  bool holdWrites_ = false;
  bool deleted_ = false;
  std::function<void(const std::vector<uint8_t>&)> responder_;
};

// Number of times the packet's wire bytes appear in the written bytes at packet boundaries,
// reading the bytes as a sequence of packets (address, length, data).
size_t countPackets(const std::vector<uint8_t>& written, const std::vector<uint8_t>& packet);
// The written bytes split into packets.
std::vector<std::vector<uint8_t>> splitPackets(const std::vector<uint8_t>& written);

}  // namespace testsupport
