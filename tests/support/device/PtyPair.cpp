/*
 * Opens a pseudo-terminal and keeps both sides open: the master, played by the test, and the
 * terminal side. Reads and writes on the master are bounded by poll and a monotonic deadline.
 * receive gathers a byte count; receiveFrame reads one byte at a time up to a zero delimiter, so
 * it never takes bytes of the next frame; drain empties what is buffered without waiting.
 */
#include "support/device/PtyPair.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "device/common/qTime.h"

namespace testsupport {

PtyPair::PtyPair() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) return;
  // grantpt and unlockpt must both succeed before the terminal side can be opened; on failure the
  // master is closed and ok() stays false.
  if (grantpt(master_) != 0 || unlockpt(master_) != 0) {
    close(master_);
    master_ = -1;
    return;
  }
  char buf[128];
  // ptsname_r writes into the local buffer rather than into shared static storage; a failure
  // leaves the object with neither side open.
  if (ptsname_r(master_, buf, sizeof buf) != 0) {
    close(master_);
    master_ = -1;
    return;
  }
  name_ = buf;
  // Terminal settings live with the terminal side (set through either descriptor); the
  // master side passes bytes through as they are.
  slave_ = open(buf, O_RDWR | O_NOCTTY | O_CLOEXEC);
}

PtyPair::~PtyPair() {
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
}

bool PtyPair::send(const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // EINTR is retried and short writes continue from where they stopped; a zero-byte write counts
    // as failure.
    ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

std::vector<uint8_t> PtyPair::receive(size_t n, int timeoutMs) {
  std::vector<uint8_t> out;
  const uint64_t end = qTime_GetMonotonicMS() + uint64_t(timeoutMs);
  while (out.size() < n) {
    uint64_t now = qTime_GetMonotonicMS();
    if (now >= end) break;
    struct pollfd p = {master_, POLLIN, 0};
    // A poll timeout goes back to the deadline check; a read of 0 bytes does not end the loop,
    // only the deadline or a hard read error does.
    if (poll(&p, 1, int(end - now)) <= 0) continue;
    uint8_t buf[256];
    size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
    ssize_t got = read(master_, buf, want);
    if (got > 0) out.insert(out.end(), buf, buf + got);
    else if (got < 0 && errno != EINTR && errno != EAGAIN) break;
  }
  return out;
}

std::vector<uint8_t> PtyPair::receiveFrame(int timeoutMs) {
  std::vector<uint8_t> out;
  const uint64_t end = qTime_GetMonotonicMS() + uint64_t(timeoutMs);
  // The loop stops once the last byte read is 0x00; for bytes 05 01 00 07 on the line, it returns
  // 05 01 00 and leaves 07 for the next call.
  while (out.empty() || out.back() != 0) {
    uint64_t now = qTime_GetMonotonicMS();
    if (now >= end) break;
    struct pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, int(end - now)) <= 0) continue;
    uint8_t byte;
    ssize_t got = read(master_, &byte, 1);
    if (got == 1) out.push_back(byte);
    else if (got < 0 && errno != EINTR && errno != EAGAIN) break;
  }
  return out;
}

void PtyPair::closeMaster() {
  if (master_ >= 0) close(master_);
  master_ = -1;
}

void PtyPair::drain() {
  uint8_t buf[256];
  struct pollfd p = {master_, POLLIN, 0};
  // A poll timeout of 0 never waits; the loop stops when nothing is readable or a read returns 0
  // or fails.
  while (poll(&p, 1, 0) > 0 && read(master_, buf, sizeof buf) > 0) {
  }
}

}  // namespace testsupport
