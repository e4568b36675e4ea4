/*
 * Carries protocol packets over a raw serial line, and init must succeed before anything else:
 * reads and writes return -1 until then. writeData drops the report number and adds the bytes it
 * sent to unanswered. The next timed readData turns that count into extra waiting time for the
 * line, then clears it. The descriptor is flushed and closed with the object.
 */
#include "recovery/Serial_SDPLoader.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/Log.h"
#include "recovery/SDPReply.h"

struct PrivateSerial_SDPLoader {
  int fd = -1;
  const char* path = nullptr;
  struct termios settings {};
  unsigned settleMs = Serial_SDPLoader::kDefaultSettleMs;
  size_t unanswered = 0;  // bytes written since the last timed read
};

namespace {
using Clock = std::chrono::steady_clock;

// Never below 0, because a negative poll timeout would wait without limit.
int sRemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? int(left) : 0;
}

// Time the line needs for n bytes at 10 bits each, with half again as margin.
std::chrono::milliseconds sLineTime(size_t n) {
  // Example at 115200 baud: 1024 bytes give 1024 * 10 * 1000 * 3 / 2 / 115200 = 133 ms after
  // integer division, and 16 bytes give 2 ms.
  return std::chrono::milliseconds(n * 10 * 1000 * 3 / 2 / Serial_SDPLoader::kBaudRate);
}

constexpr auto kQuietGap = std::chrono::milliseconds(10);
constexpr auto kAfterAnswerLimit = std::chrono::milliseconds(1000);
}  // namespace

Serial_SDPLoader::Serial_SDPLoader(const char* path, unsigned settleMs) : d_(new PrivateSerial_SDPLoader) {
  d_->path = path;
  d_->settleMs = settleMs;
}

Serial_SDPLoader::~Serial_SDPLoader() {
  if (d_->fd >= 0) {
    tcflush(d_->fd, TCIOFLUSH);
    close(d_->fd);
  }
}

bool Serial_SDPLoader::init() {
  // A second init on an open line returns true without reconfiguring it.
  if (d_->fd >= 0) return true;
  if (d_->path == nullptr) return false;
  int fd = open(d_->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  if (!isatty(fd)) {
    close(fd);
    return false;
  }
  struct termios& t = d_->settings;
  if (tcgetattr(fd, &t) != 0) {
    close(fd);
    return false;
  }
  // Raw mode turns off translation, echo and line editing, and sets 8 data bits with modem lines
  // ignored. VMIN and VTIME of 0 together with O_NONBLOCK make read return at once.
  t.c_iflag = 0;
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cflag = CS8 | CREAD | CLOCAL;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  if (tcsetattr(fd, TCSAFLUSH, &t) != 0) {
    close(fd);
    return false;
  }
  d_->fd = fd;
  std::this_thread::sleep_for(std::chrono::milliseconds(d_->settleMs));
  // Drops whatever crossed the line while it settled, so the first answer read comes from the ROM.
  tcflush(fd, TCIOFLUSH);
  d_->unanswered = 0;
  return true;
}

ssize_t Serial_SDPLoader::writeData(const std::vector<uint8_t>& packet) {
  if (d_->fd < 0 || packet.empty()) return -1;
  // Skips byte 0, the report number; a packet of only that byte writes nothing and returns 0.
  const uint8_t* p = packet.data() + 1;
  size_t left = packet.size() - 1;
  size_t written = 0;
  Clock::time_point stallDeadline = Clock::now() + std::chrono::milliseconds(kWriteStallMs);
  while (left > 0) {
    ssize_t n = write(d_->fd, p + written, left);
    if (n > 0) {
      written += size_t(n);
      left -= size_t(n);
      stallDeadline = Clock::now() + std::chrono::milliseconds(kWriteStallMs);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      Log::log(DEBUG_iMXSerial, "Serial write failed (errno %d)\n", errno);
      return -1;
    }
    // The deadline restarts after every accepted chunk, so only kWriteStallMs with no progress at
    // all aborts, however long the packet.
    if (Clock::now() >= stallDeadline) {
      Log::log(DEBUG_iMXSerial, "Serial line accepted nothing for %u ms, giving up\n", kWriteStallMs);
      return -1;
    }
    // Accepted nothing: try again once the line has room, at the latest after 1 ms.
    struct pollfd pfd = {d_->fd, POLLOUT, 0};
    poll(&pfd, 1, 1);
  }
  d_->unanswered += written;
  return ssize_t(written);
}

ssize_t Serial_SDPLoader::readData(std::vector<uint8_t>& out, unsigned timeoutMs) {
  if (d_->fd < 0) return -1;
  size_t got = 0;
  uint8_t byte;
  auto drain = [&] {
    while (got < kMaxAnswerBytes && read(d_->fd, &byte, 1) == 1) {
      out.push_back(byte);
      ++got;
    }
  };
  // Does not clear unanswered, so the line time of the packets sent meanwhile still counts toward
  // the next timed read.
  if (timeoutMs == 0) {
    drain();
    return ssize_t(got);
  }
  // Bytes still on their way out delay the answer by their time on the line.
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs) + sLineTime(d_->unanswered);
  d_->unanswered = 0;
  struct pollfd pfd = {d_->fd, POLLIN, 0};
  while (got == 0) {
    int wait = sRemainingMs(deadline);
    if (poll(&pfd, 1, wait) <= 0 || !(pfd.revents & POLLIN)) {
      drain();
      return ssize_t(got);
    }
    drain();
    // Readiness without data and no time left ends the wait instead of polling again with 0.
    if (got == 0 && wait == 0) return 0;
  }
  // The answer has begun: take the rest until the line falls quiet.
  Clock::time_point limit = Clock::now() + kAfterAnswerLimit;
  while (got < kMaxAnswerBytes && Clock::now() < limit) {
    if (poll(&pfd, 1, int(kQuietGap.count())) <= 0 || !(pfd.revents & POLLIN)) break;
    size_t before = got;
    drain();
    if (got == before) break;  // hang-up or error: nothing more will come
  }
  return ssize_t(got);
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& in, unsigned offset, unsigned& value) {
  uint32_t word = 0;
  if (!sdp::serialStatusWord(in, offset, word)) return false;
  value |= word;
  return true;
}
