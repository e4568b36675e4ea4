/*
 * Runs IspCore behind a pseudo-terminal on one worker thread. start opens the master, keeps the
 * terminal side open and launches Run. Run stamps each host byte with the time it would finish
 * crossing a paced line, feeds due bytes to the core under mutex_ once no delayed answer is
 * pending, and queues the answers with their own finish times. The public accessors also take
 * mutex_, so other threads may call them while the worker runs; stop and reset wake the worker
 * through a pipe.
 */
#include "sim/lpc/LpcSim.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>

namespace lpcsim {

namespace {

// A monotonic clock keeps pacing steady when the wall clock jumps.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct TimedByte {
  uint8_t byte;
  int64_t at;  // ns: when it has fully crossed the line
};

}  // namespace

LpcSim::LpcSim(const IspConfig& config, uint32_t paceBaud) : core_(config), paceBaud_(paceBaud) {}

LpcSim::~LpcSim() { stop(); }

bool LpcSim::start() {
  // A second start while running fails; a start after stop opens a fresh terminal.
  if (worker_.joinable()) return false;
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (master_ < 0) return false;
  char name[128];
  termios t{};
  bool ok = grantpt(master_) == 0 && unlockpt(master_) == 0 && ptsname_r(master_, name, sizeof name) == 0;
  // The simulator keeps the terminal side open itself, so the line stays up between hosts.
  if (ok) slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ok = ok && slave_ >= 0 && tcgetattr(slave_, &t) == 0;
  if (ok) {
    cfmakeraw(&t);
    // Raw mode passes bytes unchanged, with no line editing, CR/LF translation or local echo.
    t.c_cflag |= CLOCAL | CREAD;
    ok = tcsetattr(slave_, TCSANOW, &t) == 0;
  }
  ok = ok && pipe2(wake_, O_CLOEXEC | O_NONBLOCK) == 0;
  if (!ok) {
    // stop closes whatever was already opened and sets each descriptor back to -1.
    stop();
    return false;
  }
  ptyName_ = name;
  stop_ = false;
  worker_ = std::thread(&LpcSim::Run, this);
  return true;
}

void LpcSim::stop() {
  // Sets stop_ and writes a pipe byte so a ppoll with no timeout returns, then joins. A repeated
  // call finds nothing to join and every descriptor already at -1.
  if (worker_.joinable()) {
    stop_ = true;
    const char b = 0;
    ssize_t ignored = write(wake_[1], &b, 1);
    (void)ignored;
    worker_.join();
  }
  for (int* fd : {&master_, &slave_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

std::vector<uint8_t> LpcSim::flash() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return core_.flash();
}

std::vector<std::string> LpcSim::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return core_.commands();
}

bool LpcSim::started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return core_.started();
}

uint32_t LpcSim::startAddress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return core_.startAddress();
}

void LpcSim::resendNext(unsigned n) {
  std::lock_guard<std::mutex> lock(mutex_);
  core_.ResendNext(n);
}

// The core resets at once, and the queued bytes are dropped on the worker's next turn, which the
// pipe byte triggers.
void LpcSim::reset() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    core_.Reset();
  }
  resetPending_ = true;
  const char b = 0;
  ssize_t ignored = write(wake_[1], &b, 1);
  (void)ignored;
}

void LpcSim::setLog(std::function<void(const std::string&)> log) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_ = std::move(log);
}

void LpcSim::loadFlash(const uint8_t* data, size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint8_t>& flash = core_.flash();
  // Copies at most the flash size; bytes past n keep their content.
  for (size_t i = 0; i < n && i < flash.size(); ++i) flash[i] = data[i];
}

bool LpcSim::dumpFlash(const std::string& path) const {
  // The image is copied under the lock, then written without holding it.
  const std::vector<uint8_t> image = flash();
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = fwrite(image.data(), 1, image.size(), f) == image.size();
  return fclose(f) == 0 && ok;
}

void LpcSim::Run() {
  // Ten bit times per byte, in nanoseconds: 115200 baud gives 86805 ns. 0 turns pacing off.
  const int64_t byteNs = paceBaud_ != 0 ? int64_t(10) * 1000000000 / paceBaud_ : 0;
  std::deque<TimedByte> in, out;
  // inClock and outClock hold when the last queued byte in each direction finishes. busyUntil
  // holds input back while a delayed answer, such as an erase, is outstanding.
  int64_t inClock = 0, outClock = 0, busyUntil = 0;
  std::vector<Emit> emits;
  size_t logged = 0;

  while (!stop_) {
    if (resetPending_.exchange(false)) {
      in.clear();
      out.clear();
      busyUntil = 0;
    }
    int64_t now = NowNs();
    // Take in every byte whose time on the line is over and that the ROM is free to handle.
    while (!in.empty()) {
      // A byte is handled at the later of its arrival and busyUntil.
      const int64_t at = in.front().at > busyUntil ? in.front().at : busyUntil;
      if (at > now) break;
      const uint8_t byte = in.front().byte;
      in.pop_front();
      emits.clear();
      std::lock_guard<std::mutex> lock(mutex_);
      core_.Receive(byte, emits);
      for (const Emit& e : emits) {
        // Answer bytes leave back to back, none before ready, each taking byteNs. An erase answer
        // delayed 300 ms also holds back input until then.
        const int64_t ready = at + int64_t(e.delayMs) * 1000000;
        if (e.delayMs > 0 && ready > busyUntil) busyUntil = ready;
        for (char c : e.bytes) {
          outClock = (ready > outClock ? ready : outClock) + byteNs;
          out.push_back(TimedByte{static_cast<uint8_t>(c), outClock});
        }
      }
      if (log_) {
        // New command lines go to the log, still under the lock and on this thread.
        for (; logged < core_.commands().size(); ++logged) log_(core_.commands()[logged]);
      }
    }
    // Hand the host every byte that has crossed the line.
    uint8_t buffer[4096];
    size_t n = 0;
    // Only the ready prefix is sent, at most 4096 bytes per turn.
    while (n < out.size() && n < sizeof buffer && out[n].at <= now) {
      buffer[n] = out[n].byte;
      ++n;
    }
    bool blocked = false;
    if (n > 0) {
      const ssize_t w = write(master_, buffer, n);
      if (w > 0) {
        // A partial write drops only the bytes actually written.
        out.erase(out.begin(), out.begin() + w);
        bytesOut_ += uint64_t(w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        blocked = true;  // hung up: wait for the host to reopen the line
      } else {
        blocked = true;
      }
    }

    int64_t next = -1;
    if (!in.empty()) next = in.front().at > busyUntil ? in.front().at : busyUntil;
    // The worker wakes at the next due input or output. Pending output is left out while the
    // terminal is blocked; POLLOUT wakes it instead.
    if (!out.empty() && !blocked && (next < 0 || out.front().at < next)) next = out.front().at;
    struct pollfd fds[2] = {{master_, short(POLLIN | (blocked ? POLLOUT : 0)), 0}, {wake_[0], POLLIN, 0}};
    struct timespec wait{};
    struct timespec* timeout = nullptr;
    now = NowNs();
    if (next >= 0) {
      const int64_t d = next > now ? next - now : 0;
      wait.tv_sec = d / 1000000000;
      wait.tv_nsec = d % 1000000000;
      timeout = &wait;
    } else if (blocked) {
      wait.tv_nsec = 20000000;  // a terminal without a reader: look again shortly
      timeout = &wait;
    }
    // Any ppoll error other than EINTR ends the worker.
    if (ppoll(fds, 2, timeout, nullptr) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      char drain[16];
      while (read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    if (fds[0].revents & POLLIN) {
      uint8_t got[4096];
      const ssize_t r = read(master_, got, sizeof got);
      now = NowNs();
      for (ssize_t i = 0; i < r; ++i) {
        // Each byte finishes one byte time after the later of now and the previous byte, so input
        // is never taken faster than the paced line carries it.
        inClock = (now > inClock ? now : inClock) + byteNs;
        in.push_back(TimedByte{got[i], inClock});
      }
      if (r > 0) bytesIn_ += uint64_t(r);
    } else if (fds[0].revents & (POLLHUP | POLLERR)) {
      // No terminal side open (cannot last: the simulator holds one); do not spin.
      struct timespec pause{0, 20000000};
      nanosleep(&pause, nullptr);
    }
  }
}

}  // namespace lpcsim
