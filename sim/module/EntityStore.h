// The entity store command (command 92): option 0 saves, 1 resets to factory defaults and 2
// loads the entity named by the 32-bit value (command x 256 + index). The system entity's
// settings have working, saved and factory copies; other entities have nothing to keep.
#pragma once

#include "sim/module/UeiClass.h"

namespace modsim {

constexpr uint8_t kCmdEntityStore = 92;

class EntityStore : public UeiClass {
 public:
  explicit EntityStore(const ClassRegistry& registry);

 private:
  const ClassRegistry& registry_;
};

}  // namespace modsim
