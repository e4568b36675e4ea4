/*
 * Builds the three U32 options of the entity store. Each option checks the entity named by its
 * value against the registry, and only for the system entity does it copy one settings copy over
 * another.
 */
#include "sim/module/EntityStore.h"

namespace modsim {

namespace {
constexpr uint8_t kSave = 0;
constexpr uint8_t kFactory = 1;
constexpr uint8_t kLoad = 2;
constexpr uint8_t kSystem = 3;
}  // namespace

EntityStore::EntityStore(const ClassRegistry& registry) : UeiClass(kCmdEntityStore, 1), registry_(registry) {
  for (uint8_t op : {kSave, kFactory, kLoad}) {
    OptionDef d;
    d.option = op;
    d.kind = ValueKind::U32;
    d.set = [this, op](Exchange& ex, uint8_t, uint32_t v) {
      const uint8_t command = uint8_t(v >> 8), index = uint8_t(v);
      // For example, 0x0300 names command 3 index 0. A value above 0xFFFF, or a command with no
      // registered class, is refused.
      if (v > 0xFFFF || registry_.find(command) == nullptr) return qErrInvalidEntity;
      // Other existing entities keep nothing, so the request succeeds and does nothing.
      if (command != kSystem) return qErrNone;
      if (index != 0) return qErrIndexRange;
      ModuleState& s = ex.state();
      if (op == kSave) s.saved = s.current;
      if (op == kLoad) s.current = s.saved;
      // A factory reset rewrites only the working copy; the saved copy stays as it is until the
      // next save.
      if (op == kFactory) s.current = s.factory;
      return qErrNone;
    };
    addOption(d);
  }
}

}  // namespace modsim
