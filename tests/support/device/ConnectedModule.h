// The fixture of object-layer tests: a Module connected with sharing off (its Link holds the
// device link itself) to the module simulator on one transport. Header-only, as SimRig.h.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "corvantis/Module.h"
#include "support/device/SimRig.h"

namespace testsupport {

template <typename Base = ::testing::Test>
class ConnectedModule : public Base {
 protected:
  // Starts the simulator on the transport and connects the fixture's module to it.
  void connect(Via via, modsim::ModuleConfig config) {
    rig.reset(new SimRig(via, config));
    ASSERT_TRUE(rig->started());
    Quorvan::Corvantis::qEtherConfig direct;
    direct.enabled = false;
    ASSERT_EQ(module.setConfig(direct), qErrNone);
    ASSERT_EQ(module.connectFromSpec(rig->spec()), qErrNone);
    link = module.getLink();
  }

  std::unique_ptr<SimRig> rig;
  Quorvan::Corvantis::Module module{2, uint8_t(0)};
  Quorvan::Corvantis::Link* link = nullptr;
};

// Names of the instances of a test over transports: "tcp", "serial".
inline std::string viaParamName(const ::testing::TestParamInfo<Via>& info) { return viaName(info.param); }

}  // namespace testsupport
