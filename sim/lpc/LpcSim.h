// The LPC17xx boot ROM on a pseudo-terminal: one worker thread moves the bytes between the
// terminal and the ROM model, optionally pacing both directions at a baud rate (10 bits per
// byte) as a real serial line would.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/lpc/IspCore.h"

namespace lpcsim {

class LpcSim {
 public:
  // paceBaud 0: bytes pass as fast as the terminal takes them.
  explicit LpcSim(const IspConfig& config = IspConfig(), uint32_t paceBaud = 0);
  ~LpcSim();
  LpcSim(const LpcSim&) = delete;
  LpcSim& operator=(const LpcSim&) = delete;

  // Opens the pseudo-terminal and starts the worker; false when that fails.
  bool start();
  void stop();
  const std::string& ptyName() const { return ptyName_; }

  std::vector<uint8_t> flash() const;
  std::vector<std::string> commands() const;
  bool started() const;
  uint32_t startAddress() const;
  // The next n checksums are answered RESEND.
  void resendNext(unsigned n);
  // Reset into ISP mode: autobaud again; flash and RAM stay.
  void reset();
  // Replaces the start of the flash with n bytes (at most the flash size).
  void loadFlash(const uint8_t* data, size_t n);
  // Writes the 512 KB flash image to path.
  bool dumpFlash(const std::string& path) const;
  uint64_t bytesReceived() const { return bytesIn_; }
  uint64_t bytesSent() const { return bytesOut_; }
  // Trace of every command line; called on the worker thread.
  void setLog(std::function<void(const std::string&)> log);

 private:
  void Run();

  IspCore core_;
  mutable std::mutex mutex_;
  uint32_t paceBaud_;
  std::function<void(const std::string&)> log_;
  int master_ = -1, slave_ = -1, wake_[2] = {-1, -1};
  std::string ptyName_;
  std::thread worker_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> resetPending_{false};
  std::atomic<uint64_t> bytesIn_{0}, bytesOut_{0};
};

}  // namespace lpcsim
