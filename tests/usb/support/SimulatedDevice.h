// A module simulator behind an emulated USB device: the simulator runs on one end of a socket
// pair, the device feeds the other.
#pragma once

#include "support/UsbTestbed.h"

namespace modsim {
class ModuleSim;
}

namespace usbbed {

// Starts sim on its end of the pair and adds the device with the simulator's serial number (the
// rest of the device from spec). *started (when given) is false when the pair or the
// simulator's start failed.
Device& addSimulated(Testbed& bed, modsim::ModuleSim& sim, DeviceSpec spec = {}, bool* started = nullptr);

}  // namespace usbbed
