/*
 * Runs the ROM model behind two links: a serial pseudo-terminal served by its own thread, and a
 * simulated HID device whose reports arrive on umockdev's thread. Both paths lock mu, feed bytes
 * or reports to the ROM, collect the answers its callback queued, then send them after unlocking,
 * as raw words on serial and as report 3 plus 64-byte reports 4 on HID. After the answers to a
 * successful jump have been sent, startModule() brings up a module simulator set up as an already
 * running loader. waitFor sleeps on changed until the counters satisfy a predicate.
 */
#include "sim/sdp/SdpSim.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "sim/module/UpgradeEntity.h"
#include "sim/sdp/SdpHid.h"

namespace sdpsim {

namespace {
using Clock = std::chrono::steady_clock;
// A command cut short by this much silence is dropped, so stray bytes (another protocol's probe)
// do not shift the commands that follow.
constexpr int kCommandGapMs = 50;
// Four bytes that, arriving where a command would begin, form the association handshake rather
// than the start of a command.
const uint8_t kAssociation[4] = {0x23, 0x45, 0x45, 0x23};
const uint8_t kAssociationReply[4] = {0x23, 0x45, 0x45, 0x23};  // the ROM echoes the association key

void putLE32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// Formats a label followed by the word in eight upper-case hex digits: 42 gives the label then
// 0x0000002A.
std::string sHexWord(const char* what, uint32_t v) {
  char text[64];
  std::snprintf(text, sizeof text, "%s 0x%08X", what, v);
  return text;
}
}  // namespace

struct SdpSim::Impl {
  enum class Link { Serial, Hid };

  SdpConfig cfg;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::unique_ptr<SdpRom> rom;
  SdpFaults faults;
  SdpCounters extra;
  bool running = false;

  // Answers produced by the ROM while a link's bytes were processed (under mu).
  std::vector<Answer> answers;
  // Set by the ROM's jump callback under mu and cleared only in startModule, so one jump starts at
  // most one module.
  bool jumpPending = false;
  // Lets answerDuringData inject its extra answer once per command; command() resets it.
  bool answeredDuringData = false;

  // Serial pseudo-terminal.
  int master = -1;
  int slaveHold = -1;
  std::string slaveName;
  // Self-pipe: a byte on wake[1] makes the polls in serialLoop and waitLine return, which is how
  // closeAll stops the serial thread.
  int wake[2] = {-1, -1};
  std::thread serialThread;
  std::atomic<bool> stopping{false};
  // Bytes of a command still incomplete; whether it is empty decides if serialLoop waits forever
  // or only for the gap timeout.
  std::vector<uint8_t> commandBytes;
  // Moment at which the paced line will have finished carrying everything counted on it so far.
  Clock::time_point lineClock = Clock::now();

  std::unique_ptr<HidDevice> hid;
  std::unique_ptr<modsim::ModuleSim> module;

  void trace(const std::string& text) {
    if (cfg.log) cfg.log(text);
  }

  // Both callbacks run inside rom->command or rom->data, which are only called under mu, so they
  // touch answers and jumpPending directly. With failCompletion, an answer carrying only a
  // write-complete status goes out carrying kStatusRefused.
  void makeRom() {
    rom = std::make_unique<SdpRom>(
        cfg.uniqueId,
        [this](const Answer& a) {
          Answer out = a;
          if (faults.failCompletion && out.payload.size() == 4 &&
              sdp::readLE32(out.payload.data()) == sdp::kStatusWriteComplete) {
            out.payload.clear();
            putLE32(out.payload, kStatusRefused);
          }
          answers.push_back(std::move(out));
        },
        [this](uint32_t address) {
          extra.jumpAddress = address;
          jumpPending = true;
        });
  }

  // Runs the ROM over received bytes with mu held; returns the answers to send.
  std::vector<Answer> takeAnswers() {
    // Swapping leaves answers empty for the next batch; with silent set the ROM still acts but
    // nothing is sent. notify_all wakes waitFor callers, since the counters may have moved.
    std::vector<Answer> out;
    out.swap(answers);
    if (faults.silent) out.clear();
    changed.notify_all();
    return out;
  }

  // Asks the ROM how many data bytes it still expects to split a chunk: a 20-byte chunk with 4
  // data bytes outstanding gives 4 to dataArrived and collects the next 16 as a command.
  void serialBytes(const uint8_t* p, size_t n) {
    extra.serialBytesIn += n;
    size_t i = 0;
    while (i < n) {
      if (rom->jumped()) return;  // the ROM is gone; the loader does not listen here
      uint32_t expected = rom->dataExpected();
      if (expected > 0) {
        size_t take = std::min<size_t>(expected, n - i);
        dataArrived(p + i, take);
        i += take;
        continue;
      }
      commandBytes.push_back(p[i++]);
      // The association counts only as the first four bytes of a command, and is answered by a HAB
      // word alone, with no payload.
      if (commandBytes.size() == 4 && std::equal(commandBytes.begin(), commandBytes.end(), kAssociation)) {
        commandBytes.clear();
        rom->countAssociation();
        Answer a;
        a.hab = sdp::readLE32(kAssociationReply);
        answers.push_back(a);
        continue;
      }
      if (commandBytes.size() == sdp::kCommandSize) {
        command(commandBytes.data());
        commandBytes.clear();
      }
    }
  }

  void command(const uint8_t* bytes) {
    sdp::Command cmd;
    sdp::decodeCommand(bytes, sdp::kCommandSize, cmd);
    char text[96];
    std::snprintf(text, sizeof text, "command %04X address 0x%08X count %u", cmd.type, cmd.address, cmd.count);
    trace(text);
    answeredDuringData = false;
    // Latches stopReading when a WRITE_FILE is seen, so serialLoop stops draining the pty from its
    // next pass.
    if (faults.stopReadingAtWriteFile && cmd.type == sdp::kCmdWriteFile) faults.stopReading = true;
    rom->command(bytes);
  }

  void dataArrived(const uint8_t* p, size_t n) {
    if (faults.answerDuringData && !answeredDuringData) {
      answeredDuringData = true;
      Answer a;
      putLE32(a.payload, kStatusRefused);
      answers.push_back(a);
    }
    rom->data(p, n);
  }

  std::vector<uint8_t> serialAnswerBytes(const std::vector<Answer>& list) {
    std::vector<uint8_t> bytes;
    for (const Answer& a : list) {
      putLE32(bytes, a.hab);
      bytes.insert(bytes.end(), a.payload.begin(), a.payload.end());
    }
    return bytes;
  }

  std::chrono::nanoseconds byteTime() const {
    // A byte is ten bit times on the line: at 115200 baud that is 10e9 / 115200, about 86805 ns. A
    // zero baud rate is treated as 1.
    return std::chrono::nanoseconds(10ull * 1000000000ull / std::max<uint32_t>(cfg.baudRate, 1));
  }

  // Sleeps until the line has carried what was counted on it; false when stopping.
  bool waitLine() {
    for (;;) {
      // Truncation to milliseconds means less than a millisecond left counts as done. A byte on
      // the wake pipe ends the wait; it stays in the pipe, so later polls see it too.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(lineClock - Clock::now()).count();
      if (left <= 0) return true;
      struct pollfd pfd = {wake[0], POLLIN, 0};
      if (poll(&pfd, 1, int(left)) > 0) return false;
    }
  }

  void serialLoop() {
    uint8_t buffer[4096];
    for (;;) {
      bool stopReading;
      {
        std::lock_guard<std::mutex> lock(mu);
        stopReading = faults.stopReading;
      }
      struct pollfd fds[2] = {{master, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (stopReading) fds[0].fd = -1;
      // Waits 50 ms while reading is stopped so the fault is rechecked, forever while no command
      // is partial, and kCommandGapMs while one is.
      int ready = poll(fds, 2, stopReading ? 50 : commandBytes.empty() ? -1 : kCommandGapMs);
      if (ready < 0) continue;
      if (fds[1].revents) return;
      // A timeout can occur with reading on only while a command is partial, so that command is
      // dropped; with reading stopped a timeout just loops to recheck.
      if (ready == 0 && !stopReading) {
        std::lock_guard<std::mutex> lock(mu);
        trace("partial command dropped after a pause");
        extra.droppedBytes += commandBytes.size();
        commandBytes.clear();
        changed.notify_all();
        continue;
      }
      if (!(fds[0].revents & POLLIN)) continue;
      size_t chunk = sizeof buffer;
      // Ten bits per byte and 200 five-millisecond slices per second: at 115200 baud a chunk is
      // 115200 / 10 / 200 = 57 bytes.
      if (cfg.pace) chunk = std::clamp<size_t>(cfg.baudRate / 10 / 200, 1, sizeof buffer);  // about 5 ms of line
      ssize_t n = read(master, buffer, chunk);
      if (n <= 0) continue;
      if (cfg.pace) {
        // Starting from now after an idle line keeps idle time from being credited to later bytes.
        lineClock = std::max(lineClock, Clock::now()) + byteTime() * n;
        if (!waitLine()) return;
      }
      std::vector<Answer> out;
      bool jump;
      {
        std::lock_guard<std::mutex> lock(mu);
        serialBytes(buffer, size_t(n));
        out = takeAnswers();
        jump = jumpPending;
      }
      // Answers are written after mu is released, so a host slow to read cannot hold up setFaults,
      // counters or HID handling.
      std::vector<uint8_t> bytes = serialAnswerBytes(out);
      size_t done = 0;
      while (done < bytes.size()) {
        ssize_t w = write(master, bytes.data() + done, bytes.size() - done);
        if (w <= 0) break;
        done += size_t(w);
      }
      if (cfg.pace && !bytes.empty()) {
        lineClock = std::max(lineClock, Clock::now()) + byteTime() * bytes.size();
        if (!waitLine()) return;
      }
      // The banner follows the jump's own answer on the wire, and the module starts only after
      // both have been written.
      if (jump) {
        // The started program greets on the line it was loaded over, as boot programs do.
        static const char kBanner[] = "\r\nCorvantis recovery loader\r\n";
        (void)!write(master, kBanner, sizeof kBanner - 1);
        startModule();
      }
    }
  }

  void hidReport(const std::vector<uint8_t>& report) {
    std::vector<Answer> out;
    bool jump;
    HidDevice* device;
    {
      std::lock_guard<std::mutex> lock(mu);
      device = hid.get();
      extra.hidReports.push_back(report.size());
      // After the jump, reports are still counted in hidReports but no longer reach the ROM.
      if (!rom->jumped()) {
        // Output reports have the sizes of the report descriptor; the ROM drops others, as a
        // short data report is dropped on a real part.
        if (report[0] == sdp::kReportCommand && report.size() == sdp::kCommandPacketSize) {
          command(report.data() + 1);
        } else if (report[0] == sdp::kReportData && report.size() == 1 + sdp::kDataReportPayload) {
          // A data report arriving when no write is under way is accepted as well-formed but
          // ignored.
          if (rom->dataExpected() > 0) dataArrived(report.data() + 1, report.size() - 1);
        } else {
          ++extra.malformedReports;
          trace("HID report of " + std::to_string(report.size()) + " bytes dropped");
        }
      }
      out = takeAnswers();
      jump = jumpPending;
    }
    // A 4-byte status goes out as one report 3 and one report 4 padded to kStatusReportSize; a
    // 100-byte register read needs two reports 4, carrying 64 and 36 bytes.
    for (const Answer& a : out) {
      std::vector<uint8_t> r3{sdp::kReportHab};
      putLE32(r3, a.hab);
      if (device == nullptr || !device->send(r3)) trace("HID report not taken by the host");
      for (size_t at = 0; at < a.payload.size(); at += 64) {
        std::vector<uint8_t> r4{sdp::kReportStatus};
        size_t n = std::min<size_t>(64, a.payload.size() - at);
        r4.insert(r4.end(), a.payload.begin() + long(at), a.payload.begin() + long(at + n));
        r4.resize(sdp::kStatusReportSize, 0);
        if (device == nullptr || !device->send(r4)) trace("HID report not taken by the host");
      }
    }
    if (jump) startModule();
  }

  // jumpPending is tested and cleared under the lock so a second call does nothing; the module
  // then starts without mu, so counters and waitFor callers are not held up. With no module
  // transport configured the jump is only recorded.
  void startModule() {
    std::unique_lock<std::mutex> lock(mu);
    if (!jumpPending) return;
    jumpPending = false;
    const modsim::Transports& t = cfg.moduleTransports;
    if (!t.tcp && !t.serialPty && !t.node && t.streamFd < 0) return;
    modsim::ModuleConfig mc;
    mc.serialNumber = cfg.moduleSerial;
    for (int i = 0; i < 4; ++i) mc.identifier[i] = cfg.identifier[i];
    mc.name = "Corvantis Recovery Loader";
    auto m = std::make_unique<modsim::ModuleSim>(mc);
    lock.unlock();
    qErr e = m->start(t);
    // The recovery loader is the module's loader, already running: the upgrade command takes
    // firmware blocks at once.
    if (e == qErrNone) {
      const modsim::UpgradeFaults faults = cfg.moduleFaults;
      m->withCore([&faults](modsim::ModuleCore& core) {
        modsim::UpgradeRecord& r = modsim::upgradeOf(core).record;
        r.loaderMode = true;
        r.loaderRunning = true;
        modsim::upgradeOf(core).faults = faults;
      });
    }
    lock.lock();
    trace(e == qErrNone ? sHexWord("loader started as module", cfg.moduleSerial) : "loader could not start its module");
    if (e == qErrNone) {
      module = std::move(m);
      extra.moduleRunning = true;
    }
    changed.notify_all();
  }

  qErr openSerial() {
    char name[128] = {0};
    int slave = -1;
    // openpty fills name with the slave's path, which ptyName() hands to the host.
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return qErrResource;
    struct termios t {};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    slaveName = name;
    slaveHold = slave;  // held open: the master never reads a hang-up between host sessions
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    return qErrNone;
  }

  // The serial thread is woken and joined first so it no longer touches master or the ROM. The HID
  // device is moved out under mu but destroyed outside it, because its destructor takes gHandlers,
  // which a HID handler holds while it waits for mu in hidReport.
  void closeAll() {
    stopping = true;
    if (wake[1] >= 0) (void)!write(wake[1], "x", 1);
    if (serialThread.joinable()) serialThread.join();
    std::unique_ptr<HidDevice> device;
    {
      std::lock_guard<std::mutex> lock(mu);
      device = std::move(hid);
    }
    device.reset();
    if (module) module->stop();
    module.reset();
    // Each descriptor is reset to -1 so a later start or another closeAll never closes it twice.
    for (int* fd : {&master, &slaveHold, &wake[0], &wake[1]}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }
};

SdpSim::SdpSim(SdpConfig config) : impl_(new Impl) { impl_->cfg = std::move(config); }

SdpSim::~SdpSim() { stop(); }

qErr SdpSim::start(const SdpTransports& transports) {
  Impl& d = *impl_;
  // running is read without mu, so start and stop must not be called from two threads at once.
  if (d.running) return qErrBusy;
  d.stopping = false;
  // Each start makes a fresh ROM and clears the counters, discarding the memory and counts of any
  // earlier run.
  d.makeRom();
  d.extra = SdpCounters{};
  if (pipe2(d.wake, O_CLOEXEC) != 0) return qErrResource;
  if (transports.serialPty) {
    qErr e = d.openSerial();
    if (e != qErrNone) {
      d.closeAll();
      return e;
    }
  }
  if (transports.hid) {
    std::string error;
    std::unique_ptr<HidDevice> device =
        HidDevice::create([&d](const std::vector<uint8_t>& r) { d.hidReport(r); }, error);
    {
      std::lock_guard<std::mutex> lock(d.mu);  // the device's thread looks at it under the lock
      d.hid = std::move(device);
    }
    // On failure the reason is traced and closeAll releases the pipe and any serial pty already
    // opened.
    if (!d.hid) {
      d.trace("HID device: " + error);
      d.closeAll();
      return qErrUnimplemented;
    }
  }
  // The serial thread starts only once HID setup can no longer fail, so the error paths above
  // never have a running thread to stop.
  if (transports.serialPty) d.serialThread = std::thread([&d] { d.serialLoop(); });
  d.running = true;
  return qErrNone;
}

void SdpSim::stop() {
  if (!impl_->running) return;
  impl_->closeAll();
  impl_->running = false;
}

std::string SdpSim::ptyName() const { return impl_->slaveName; }
std::string SdpSim::hidDevnode() const { return impl_->hid ? impl_->hid->devnode() : std::string(); }
std::string SdpSim::umockdevDir() const { return impl_->hid ? impl_->hid->rootDir() : std::string(); }

void SdpSim::setFaults(const SdpFaults& faults) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults = faults;
}

SdpCounters SdpSim::counters() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  SdpCounters c = impl_->extra;
  // Before the first start there is no ROM, and the ROM counters stay zero.
  if (impl_->rom) c.rom = impl_->rom->counters();
  return c;
}

std::vector<uint8_t> SdpSim::memory(uint32_t address, uint32_t n) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->rom ? impl_->rom->read(address, n) : std::vector<uint8_t>(n, 0);
}

// The predicate is checked under mu at entry and at each wake-up; false means it never held within
// timeoutMs.
bool SdpSim::waitFor(const std::function<bool(const SdpCounters&)>& pred, unsigned timeoutMs) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    SdpCounters c = impl_->extra;
    if (impl_->rom) c.rom = impl_->rom->counters();
    return pred(c);
  });
}

bool hidSupported() {
#ifdef SDPSIM_HID
  return true;
#else
  return false;
#endif
}

modsim::ModuleSim* SdpSim::module() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->module.get();
}

}  // namespace sdpsim
