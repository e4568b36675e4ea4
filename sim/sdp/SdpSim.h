// A simulated i.MX RT boot ROM speaking the serial download protocol on a serial
// pseudo-terminal and, under umockdev, as a USB HID device (hidraw). After a loader has been
// written and started with JUMP_ADDRESS it becomes a module: the module simulator's core starts
// in-process under serial number 0xDEADDEAD and answers system option 39 with the identifier.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvantis/qErr.h"
#include "sim/module/ModuleSim.h"
#include "sim/module/UpgradeEntity.h"
#include "sim/sdp/SdpRom.h"

namespace sdpsim {

constexpr uint32_t kLoaderSerial = 0xDEADDEAD;

struct SdpConfig {
  // Fuse words of the processor's unique id (READ_REGISTER 0x401F4410 low, 0x401F4420 high).
  uint64_t uniqueId = 0x0123456789ABCDEFull;
  // What the started loader answers to system option 39, subindex 0 to 3.
  uint32_t identifier[4] = {0x11111111, 0x2222ABCD, 0x33333333, 0x4444FFFF};
  // Serial line: pace both directions at baudRate (10 bits a byte), as a real line would.
  bool pace = false;
  uint32_t baudRate = 115200;
  // How the module appears once the loader runs; nothing: no module.
  modsim::Transports moduleTransports;
  uint32_t moduleSerial = kLoaderSerial;
  // Faults of the started module's upgrade command (say, a reboot that keeps it away).
  modsim::UpgradeFaults moduleFaults;
  // Trace of commands and events; null = quiet. Called on the simulator's threads.
  std::function<void(const std::string&)> log;
};

struct SdpTransports {
  bool serialPty = false;  // raw bytes on a pseudo-terminal
  bool hid = false;        // hidraw node under umockdev (the process must run under umockdev-wrapper)
};

struct SdpFaults {
  bool silent = false;              // read everything, answer nothing
  bool answerDuringData = false;    // answer the first data bytes of a WRITE_FILE at once
  bool failCompletion = false;      // end WRITE_FILE with a refusal instead of "completed"
  bool stopReading = false;         // stop taking bytes from the host (serial)
  bool stopReadingAtWriteFile = false;  // stop taking bytes once a WRITE_FILE command is in (serial)
};

struct SdpCounters {
  RomCounters rom;
  std::vector<size_t> hidReports;  // size of every HID report received from the host, in order
  uint64_t malformedReports = 0;   // HID reports of a size the descriptor does not give, dropped
  uint64_t serialBytesIn = 0;
  uint64_t droppedBytes = 0;       // partial serial commands dropped after a pause
  bool moduleRunning = false;
  uint32_t jumpAddress = 0;
};

class SdpSim {
 public:
  explicit SdpSim(SdpConfig config = {});
  ~SdpSim();
  SdpSim(const SdpSim&) = delete;
  SdpSim& operator=(const SdpSim&) = delete;

  // qErrBusy when running; qErrUnimplemented for HID without umockdev; else the open's failure.
  qErr start(const SdpTransports& transports);
  void stop();

  std::string ptyName() const;     // slave of the serial pty
  std::string hidDevnode() const;  // "/dev/hidraw0" inside the umockdev testbed
  std::string umockdevDir() const; // the testbed's root, for processes that join it

  void setFaults(const SdpFaults& faults);
  SdpCounters counters() const;
  std::vector<uint8_t> memory(uint32_t address, uint32_t n) const;
  // Waits until pred holds (checked on every change); false after timeoutMs.
  bool waitFor(const std::function<bool(const SdpCounters&)>& pred, unsigned timeoutMs) const;
  // The module started by the loader, or null.
  modsim::ModuleSim* module();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// True when this build can emulate the HID device (umockdev present at build time).
bool hidSupported();

}  // namespace sdpsim
