// The simulator program's --upgrade settings: "block-size=N", "wrong-sums=N", "wrong-sum-from=N",
// "wrong-data-counts=N", "silent-on-data=N", "hang-on-data=N", "vanish-on-data=N", "restart-on-load",
// "keep-link-at-reboot".
#pragma once

#include "sim/module/UpgradeEntity.h"

namespace modsim {

// False for an unknown name or a bad number; faults is changed only on success.
bool parseUpgradeSetting(const char* text, UpgradeFaults& faults);

}  // namespace modsim
