// A simulated Corvantis module: answers the link-level packets and the module's UEI commands
// over TCP, over a pseudo-terminal with packetized serial framing, and over a pseudo-terminal
// standing in for the kernel device node "/dev/corvantis.%08X"; optionally answers the module
// multicast request. One worker thread serves everything with poll().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvantis/qErr.h"
#include "sim/module/ModuleCore.h"
#include "sim/module/RouterBus.h"

namespace modsim {

struct ModuleConfig {
  uint32_t serialNumber = 0x51A00001;
  uint8_t model = 12;
  uint8_t address = 2;                 // even, 2 to 254
  uint32_t version = 0x2F030201;       // packed version word (3.2.1); see packVersion()
  uint32_t build = 1200;
  std::string name = "Corvantis Module Simulator";
  uint32_t heartbeatMs = 0;            // 0 = no heartbeats
  uint8_t router = 0;
  uint32_t protocolFeatures = 0;       // bit 31: pooled packets
  uint32_t hardwareVersion = 1;
  uint32_t identifier[4] = {0, 0, 0, 0};  // system option 39, one word per subindex 0 to 3
  // A router: modules on its I2C bus, answering packets for their addresses.
  std::vector<BusModule> bus;
  // Trace of every packet and connection event; null = quiet. Called on the worker thread with
  // the simulator's lock held: it must not call back into the simulator.
  std::function<void(const std::string&)> log;
  // Called on the worker thread, lock held, when the module restarts (a host emulating the
  // module's USB device drops it from the bus for downMs); it must not call back either.
  std::function<void(uint32_t downMs)> onRestart;
};

struct Transports {
  bool tcp = false;
  uint16_t tcpPort = 0;                // 0: the system chooses
  std::string tcpBind = "127.0.0.1";
  bool serialPty = false;              // packetized serial framing (CRC-8 + COBS + 0x00)
  bool node = false;                   // raw pty linked as <nodeDir>/corvantis.%08X
  std::string nodeDir = "/dev";
  uint8_t nodeReadTimeoutTenths = 1;   // VTIME of the node's pty
  bool discovery = false;              // answer 232.2.2.2:9888 (only inside network namespaces)
  std::string discoveryInterface;      // IPv4 address of the interface to join on; empty = default
  // A connected stream socket (one end of a socketpair, say) carrying raw packets, for hosts
  // that move the bytes themselves; the simulator owns it from start() on, even when start fails.
  int streamFd = -1;
};

class ModuleSim {
 public:
  explicit ModuleSim(ModuleConfig config = {});
  ~ModuleSim();
  ModuleSim(const ModuleSim&) = delete;
  ModuleSim& operator=(const ModuleSim&) = delete;

  // Opens the transports and starts the worker; qErrBusy when already running, qErrParam for a
  // bad configuration, else the first transport's failure (nothing is left open then).
  qErr start(const Transports& transports);
  // Stops the worker, closes everything and removes the node link; returns within about a second.
  void stop();
  bool running() const;

  uint16_t tcpPort() const;
  std::string ptyName() const;   // slave of the serial pty
  std::string nodePath() const;  // the node link
  std::string nodeTarget() const;  // the pty slave it points to

  // Faults. Calls that act on connections return once the worker has done it.
  void closeConnection();                    // TCP: close; pty: hang up and make a new one
  void resetConnection();                    // TCP: reset (RST); pty: as closeConnection
  void sendGarbage(const std::vector<uint8_t>& bytes);  // raw, unframed, on every connection
  void sendOddAddress();                     // a zero-length packet from address | 1
  void setReplyDelay(uint32_t ms);           // every reply waits this long
  void dropReplies(uint32_t n);              // the next n reply packets (sync answers included) are not sent
  void setSilent(bool silent);               // nothing is sent, heartbeats included (requests are still processed)
  void setCloseAfter(uint32_t replies, bool reset);  // end each connection after so many replies (0 = off)
  void setConnectFaults(uint32_t garbageBytes, bool oddAddress);  // sent when a peer connects
  void restart(uint32_t downMs);             // reboot: settings from the saved copy, links down for downMs

  void setHeartbeatInterval(uint32_t ms);    // 0 = off; periodic heartbeats alternate up and down
  void sendHeartbeat(uint8_t v);             // one heartbeat 00 v on every connection
  // Streams count samples of the system entity's uptime option (command 3, option 22, index 0)
  // on every connection, values 0, 1, 2, ..., as fast as the connection takes them; a new burst
  // replaces one under way, 0 stops it. Counters::streamSamples counts the samples sent.
  void streamBurst(uint32_t count);

  // Runs fn on the worker with the module's core (its command classes and state); false when
  // the worker is not running. fn must not call back into the simulator.
  bool withCore(const std::function<void(ModuleCore&)>& fn);
  // Sends a packet on every connection as the module would on its own (a stream sample, say).
  void sendUnsolicited(const Packet& p);

  Counters counters() const;
  ModuleState state() const;
  // Waits until pred(counters) holds; false after timeoutMs.
  bool waitFor(const std::function<bool(const Counters&)>& pred, uint32_t timeoutMs) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace modsim
