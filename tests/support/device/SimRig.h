// A module simulator on one transport for object-layer tests, with the packets it received
// (the "< " lines of its trace, as hex text "02 03 03 49 20"). Header-only: only tests that
// link the simulator's library include it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/module/ModuleSim.h"
#include "support/device/SimSpecs.h"

namespace testsupport {

enum class Via { Tcp, Serial };
inline const char* viaName(Via v) { return v == Via::Tcp ? "tcp" : "serial"; }

class SimRig {
 public:
  explicit SimRig(Via via, modsim::ModuleConfig config = {}) : via_(via) {
    config.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      size_t at = line.find(" < ");
      if (at != std::string::npos) received_.push_back(line.substr(at + 3));
    };
    serial_ = config.serialNumber;
    sim_.reset(new modsim::ModuleSim(config));
    modsim::Transports t;
    if (via == Via::Tcp) t.tcp = true; else t.serialPty = true;
    started_ = sim_->start(t) == qErrNone;
  }
  bool started() const { return started_; }
  linkSpec spec() const {
    return via_ == Via::Tcp ? tcpSpec(serial_, sim_->tcpPort()) : serialSpec(serial_, sim_->ptyName());
  }
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  void clearReceived() {
    std::lock_guard<std::mutex> lock(mu_);
    received_.clear();
  }
  modsim::ModuleSim& sim() { return *sim_; }

 private:
  Via via_;
  uint32_t serial_ = 0;
  std::mutex mu_;
  std::vector<std::string> received_;
  std::unique_ptr<modsim::ModuleSim> sim_;
  bool started_ = false;
};

}  // namespace testsupport
