/*
 * A scripted byte stream for tests, handed to the code under test as a qStream whose callbacks all
 * route to one ScriptedStream. The test feeds bytes toward the host, can hold reads or writes,
 * inject one read error, and install a responder run after each write. Every state change notifies
 * a single condition variable, which the held calls and all wait helpers use. Each qStream holds
 * its own heap shared_ptr to the object, released in sDelete, so the object lives as long as any
 * stream uses it.
 */
#include "support/device/ScriptedStream.h"

#include <chrono>

namespace testsupport {

namespace {
using std::chrono::milliseconds;
}

std::shared_ptr<ScriptedStream> ScriptedStream::make(int getWaitMs, Reads reads) {
  // Objects are created here because stream() and answerSync call shared_from_this, which needs
  // the object already owned by a shared_ptr.
  return std::shared_ptr<ScriptedStream>(new ScriptedStream(getWaitMs, reads));
}

qStream* ScriptedStream::stream() {
  // The heap shared_ptr becomes the stream's ref; if qStream_Create fails it is deleted here,
  // since sDelete will never run for it.
  auto* ref = new std::shared_ptr<ScriptedStream>(shared_from_this());
  qStream* s = qStream_Create(sGet, sPut, sWrite, sDelete, ref);
  if (s == nullptr) delete ref;
  // Only Reads::Blocks installs the read-some callback; otherwise the stream is read through sGet,
  // one byte per call.
  if (s != nullptr && reads_ == Reads::Blocks) qStream_SetReadSome(s, sReadSome);
  return s;
}

void ScriptedStream::feed(const std::vector<uint8_t>& bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    toHost_.insert(toHost_.end(), bytes.begin(), bytes.end());
  }
  // Notifying after the lock is released spares woken waiters from blocking on it; every setter
  // notifies so that held calls and wait helpers re-check their conditions.
  changed_.notify_all();
}

void ScriptedStream::failNextGet(qErr err) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    nextGetError_ = err;
  }
  changed_.notify_all();
}

void ScriptedStream::holdGets(bool hold) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    holdGets_ = hold;
  }
  changed_.notify_all();
}

void ScriptedStream::holdWrites(bool hold) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    holdWrites_ = hold;
  }
  changed_.notify_all();
}

void ScriptedStream::setResponder(std::function<void(const std::vector<uint8_t>&)> responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

void ScriptedStream::answerSync(uint8_t address) {
  // Only a weak_ptr is captured: the responder is stored inside the object, so a shared_ptr here
  // would keep the object alive through itself.
  std::weak_ptr<ScriptedStream> self = shared_from_this();
  setResponder([self, address](const std::vector<uint8_t>& bytes) {
    auto s = self.lock();
    if (!s) return;
    // Each written packet equal to AD 00 is answered by feeding two bytes back; with address 5,
    // writing AD 00 feeds 05 00.
    for (const auto& p : splitPackets(bytes))
      if (p.size() == 2 && p[0] == 0xAD && p[1] == 0) s->feed({address, 0});
  });
}

std::vector<std::vector<uint8_t>> ScriptedStream::writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

std::vector<uint8_t> ScriptedStream::written() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint8_t> all;
  for (const auto& w : writes_) all.insert(all.end(), w.begin(), w.end());
  return all;
}

size_t ScriptedStream::writesStarted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writesStarted_;
}

uint64_t ScriptedStream::getCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return getCalls_;
}

size_t ScriptedStream::pendingBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return toHost_.size();
}

bool ScriptedStream::deleted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deleted_;
}

bool ScriptedStream::waitWritten(const std::function<bool(const std::vector<uint8_t>&)>& predicate,
                                 int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate runs under the lock on all writes joined together, once at once and again on
  // each wake; the result is false if it never held within timeoutMs.
  return changed_.wait_for(lock, milliseconds(timeoutMs), [&] {
    std::vector<uint8_t> all;
    for (const auto& w : writes_) all.insert(all.end(), w.begin(), w.end());
    return predicate(all);
  });
}

bool ScriptedStream::waitWrites(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, milliseconds(timeoutMs), [&] { return writes_.size() >= count; });
}

bool ScriptedStream::waitWritesStarted(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, milliseconds(timeoutMs), [&] { return writesStarted_ >= count; });
}

bool ScriptedStream::waitDeleted(int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, milliseconds(timeoutMs), [&] { return deleted_; });
}

bool ScriptedStream::waitGetCalls(uint64_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, milliseconds(timeoutMs), [&] { return getCalls_ >= count; });
}

qErr ScriptedStream::get(uint8_t* out) {
  size_t got = 0;
  return read(out, 1, &got);
}

qErr ScriptedStream::read(uint8_t* out, size_t n, size_t* got) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counting and notifying before the hold lets waitGetCalls see a get that is stuck on holdGets.
  ++getCalls_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return !holdGets_; });
  // An injected error is returned once and then cleared, ahead of any queued data.
  if (nextGetError_ != qErrNone) {
    qErr err = nextGetError_;
    nextGetError_ = qErrNone;
    return err;
  }
  // A positive getWaitMs makes an empty queue wait that long for data; setting holdGets also ends
  // the wait, and the call then returns qErrNotReady if nothing came.
  if (toHost_.empty() && getWaitMs_ > 0)
    changed_.wait_for(lock, milliseconds(getWaitMs_), [&] { return !toHost_.empty() || holdGets_; });
  if (toHost_.empty()) return qErrNotReady;
  // Bytes go to out starting at index *got, so the caller must set *got first (get passes 0); at
  // most n bytes are taken, fewer if the queue runs out.
  while (*got < n && !toHost_.empty()) {
    out[(*got)++] = toHost_.front();
    toHost_.pop_front();
  }
  return qErrNone;
}

qErr ScriptedStream::write(const uint8_t* data, size_t n) {
  std::function<void(const std::vector<uint8_t>&)> responder;
  std::vector<uint8_t> bytes(data, data + n);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // writesStarted_ is counted before the hold so that waitWritesStarted can see a write blocked
    // by holdWrites.
    ++writesStarted_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !holdWrites_; });
    writes_.push_back(bytes);
    // The responder is copied under the lock and called after it is released, so a responder that
    // calls feed, which takes mutex_, does not deadlock.
    responder = responder_;
  }
  changed_.notify_all();
  if (responder) responder(bytes);
  return qErrNone;
}

qErr ScriptedStream::sGet(uint8_t* out, void* ref) {
  return (*static_cast<std::shared_ptr<ScriptedStream>*>(ref))->get(out);
}

qErr ScriptedStream::sReadSome(uint8_t* out, size_t n, size_t* got, void* ref) {
  return (*static_cast<std::shared_ptr<ScriptedStream>*>(ref))->read(out, n, got);
}

qErr ScriptedStream::sPut(const uint8_t* byte, void* ref) {
  return (*static_cast<std::shared_ptr<ScriptedStream>*>(ref))->write(byte, 1);
}

qErr ScriptedStream::sWrite(const uint8_t* data, size_t n, void* ref) {
  return (*static_cast<std::shared_ptr<ScriptedStream>*>(ref))->write(data, n);
}

qErr ScriptedStream::sDelete(void* ref) {
  auto* holder = static_cast<std::shared_ptr<ScriptedStream>*>(ref);
  {
    // The flag is set and waiters notified before the holder is deleted, because dropping that
    // last reference may destroy the object itself.
    std::lock_guard<std::mutex> lock((*holder)->mutex_);
    (*holder)->deleted_ = true;
  }
  (*holder)->changed_.notify_all();
  delete holder;
  return qErrNone;
}

std::vector<std::vector<uint8_t>> splitPackets(const std::vector<uint8_t>& written) {
  std::vector<std::vector<uint8_t>> packets;
  size_t i = 0;
  // Each packet is two header bytes, the second giving the count of bytes that follow; AD 00 05 02
  // AA BB splits into AD 00 and 05 02 AA BB. An incomplete trailing packet is dropped.
  while (i + 2 <= written.size()) {
    size_t n = 2 + written[i + 1];
    if (i + n > written.size()) break;
    packets.emplace_back(written.begin() + static_cast<long>(i), written.begin() + static_cast<long>(i + n));
    i += n;
  }
  return packets;
}

size_t countPackets(const std::vector<uint8_t>& written, const std::vector<uint8_t>& packet) {
  size_t count = 0;
  // Only whole packets from splitPackets that equal the given bytes exactly are counted.
  for (const auto& p : splitPackets(written))
    if (p == packet) ++count;
  return count;
}

}  // namespace testsupport
