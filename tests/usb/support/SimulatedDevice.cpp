/*
 * Wires a module simulator to an emulated USB device over a Unix stream socket pair, naming the
 * device after the simulator's serial number.
 */
#include "support/SimulatedDevice.h"

#include <sys/socket.h>

#include <cstdio>

#include "sim/module/ModuleSim.h"

namespace usbbed {

Device& addSimulated(Testbed& bed, modsim::ModuleSim& sim, DeviceSpec spec, bool* started) {
  int sv[2] = {-1, -1};
  bool ok = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0;
  modsim::Transports transports;
  transports.streamFd = sv[0];
  // The simulator is started even when the pair failed; ok then stays false.
  ok = sim.start(transports) == qErrNone && ok;
  if (started != nullptr) *started = ok;
  char serial[16];
  std::snprintf(serial, sizeof serial, "%08X", sim.state().serialNumber);
  spec.serial = serial;
  spec.moduleFd = sv[1];
  return bed.add(spec);
}

}  // namespace usbbed
