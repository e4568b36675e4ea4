// A module simulator started inside the "module" namespace of a NamespacePair, answering TCP/IP
// and discovery on the module's end of the pair. Header-only: only programs that link the
// simulator's library include it.
#pragma once

#include "sim/module/ModuleSim.h"
#include "support/device/NetNamespaces.h"

namespace testsupport {

// The simulator's start result; qErrUnknown when the namespace could not be entered.
inline qErr StartInModuleNamespace(modsim::ModuleSim& sim, const NamespacePair& net) {
  modsim::Transports t;
  t.tcp = true;
  t.tcpBind = NamespacePair::moduleText();
  t.discovery = true;
  t.discoveryInterface = NamespacePair::moduleText();
  qErr started = qErrUnknown;
  NamespacePair::runIn(net.module(), [&] { started = sim.start(t); });
  return started;
}

}  // namespace testsupport
