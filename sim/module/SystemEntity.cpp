/*
 * Builds the system entity's option table on top of the module state reached through each
 * exchange. Three helpers make most entries: readOnly turns a value function into a get, setting
 * exposes one byte of the working settings copy with an optional acceptance test, and action
 * registers a call without a value. Settings change only the working copy current: option 10
 * copies it to saved, option 37 resets both to factory, and restarted reloads current from saved
 * and derives the address from the saved software offset, so unsaved changes are lost at a reset.
 */
#include "sim/module/SystemEntity.h"

#include <algorithm>

namespace modsim {

namespace {

// Address base to which the software offset is added.
constexpr uint8_t kBaseAddress = 2;

// A read-only plain value.
OptionDef readOnly(uint8_t option, ValueKind kind, std::function<uint32_t(ModuleState&)> value) {
  OptionDef d;
  d.option = option;
  d.kind = kind;
  d.get = [value](Exchange& ex, uint8_t, uint32_t& v) {
    v = value(ex.state());
    return qErrNone;
  };
  return d;
}

// A plain setting of the working copy; accept() tells which values are allowed.
OptionDef setting(uint8_t option, uint8_t SystemSettings::*field,
                  std::function<bool(uint32_t)> accept = nullptr) {
  OptionDef d;
  d.option = option;
  d.kind = ValueKind::U8;
  d.get = [field](Exchange& ex, uint8_t, uint32_t& v) {
    // Gets read the working copy, not the saved one.
    v = ex.state().current.*field;
    return qErrNone;
  };
  d.set = [field, accept](Exchange& ex, uint8_t, uint32_t v) {
    // A refused value leaves the field unchanged and answers qErrRange; without accept every value
    // is stored.
    if (accept && !accept(v)) return qErrRange;
    ex.state().current.*field = uint8_t(v);
    return qErrNone;
  };
  return d;
}

OptionDef action(uint8_t option, std::function<qErr(Exchange&)> fn) {
  OptionDef d;
  d.option = option;
  d.kind = ValueKind::None;
  d.call = [fn](Exchange& ex, uint8_t) { return fn(ex); };
  return d;
}

uint32_t uptimeMs(const ModuleState& s) {
  auto d = std::chrono::steady_clock::now() - s.bootTime;
  // Milliseconds since bootTime cut to 32 bits, so the value wraps after about 49.7 days.
  return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

SystemEntity::SystemEntity() : UeiClass(kCmdSystem, 1) {
  using K = ValueKind;
  addOption(readOnly(1, K::U8, [](ModuleState& s) { return s.address; }));
  // Router accepts even values only: 2 is stored, 3 answers qErrRange.
  addOption(setting(2, &SystemSettings::router, [](uint32_t v) { return v % 2 == 0; }));
  {
    // Heartbeat interval in units of 100 ms; 0 switches heartbeats off.
    OptionDef d;
    d.option = 3;
    d.kind = K::U8;
    d.get = [](Exchange& ex, uint8_t, uint32_t& v) {
      // Rounded up to 100 ms units and capped at 255: 250 ms reads 3, 30000 ms reads 255.
      v = std::min<uint32_t>(255, (ex.state().current.heartbeatMs + 99) / 100);
      return qErrNone;
    };
    d.set = [](Exchange& ex, uint8_t, uint32_t v) {
      // Stored as milliseconds, so 0 stores 0 and switches heartbeats off.
      ex.state().current.heartbeatMs = v * 100;
      return qErrNone;
    };
    addOption(d);
  }
  addOption(setting(4, &SystemSettings::led));
  // Boot slot accepts 0 or 1.
  addOption(setting(6, &SystemSettings::bootSlot, [](uint32_t v) { return v < 2; }));
  addOption(readOnly(7, K::U32, [](ModuleState& s) { return reportedVersion(s); }));
  addOption(readOnly(8, K::U8, [](ModuleState& s) { return s.model; }));
  addOption(readOnly(9, K::U32, [](ModuleState& s) { return s.serialNumber; }));
  addOption(action(10, [](Exchange& ex) {
    ModuleState& s = ex.state();
    // Save copies the working settings into saved and counts the save.
    s.saved = s.current;
    ++s.saveCount;
    return qErrNone;
  }));
  addOption(action(11, [](Exchange& ex) {
    // The reset goes through the exchange; restarted then reloads the saved settings.
    ex.restart(kRestartDownMs);
    return qErrNone;
  }));
  addOption(readOnly(12, K::U32, [](ModuleState&) { return kInputMilliVolts; }));
  addOption(readOnly(13, K::U8, [](ModuleState&) { return 0u; }));
  addOption(readOnly(14, K::U8, [](ModuleState&) { return uint32_t(kBaseAddress); }));
  // Accepted when the resulting address is even and at most 254: offset 4 gives 6 and is stored,
  // offset 3 gives 5 and is refused.
  addOption(setting(15, &SystemSettings::softwareOffset, [](uint32_t v) {
    uint32_t a = kBaseAddress + v;
    return a % 2 == 0 && a <= 254;
  }));
  // Reads the saved router, so it differs from option 2 until a save.
  addOption(readOnly(16, K::U8, [](ModuleState& s) { return s.saved.router; }));
  {
    OptionDef d;
    d.option = 20;  // route to me
    d.kind = K::U8;
    // Set only, with no get; the value lives in the module state, not the settings, and restarted
    // clears it.
    d.set = [](Exchange& ex, uint8_t, uint32_t v) {
      ex.state().routeToMe = uint8_t(v);
      return qErrNone;
    };
    addOption(d);
  }
  addOption(readOnly(21, K::U32, [](ModuleState&) { return kInputMilliAmps; }));
  addOption(readOnly(22, K::U32, [](ModuleState& s) { return uptimeMs(s); }));
  addOption(readOnly(23, K::U32, [](ModuleState&) { return uint32_t(kMaxTemperature); }));
  addOption(action(24, [](Exchange& ex) {
    ++ex.state().logEventCount;
    return qErrNone;
  }));
  addOption(readOnly(25, K::U32, [](ModuleState&) { return uint32_t(kUnregulatedMilliVolts); }));
  addOption(readOnly(26, K::U32, [](ModuleState&) { return uint32_t(kUnregulatedMilliAmps); }));
  addOption(readOnly(27, K::U32, [](ModuleState&) { return uint32_t(kTemperature); }));
  addOption(readOnly(28, K::U32, [](ModuleState&) { return uint32_t(kMinTemperature); }));
  addOption(readOnly(29, K::U8, [](ModuleState&) { return 1u; }));
  addOption(setting(30, &SystemSettings::powerBehavior, [](uint32_t v) { return v < 4; }));
  {
    OptionDef d;
    d.option = 31;  // power behaviour configuration: 32-bit words as raw bytes
    d.kind = K::Bytes;
    d.maxBytes = kMaxPowerConfig;
    d.getBytes = [](Exchange& ex, uint8_t, std::vector<uint8_t>& v) {
      v = ex.state().current.powerConfig;
      return qErrNone;
    };
    d.setBytes = [](Exchange& ex, uint8_t, const std::vector<uint8_t>& v) {
      // Length must be a multiple of 4: 8 bytes are stored, 6 answer qErrSize; the 64-byte cap is
      // enforced by the base class's run.
      if (v.size() % 4) return qErrSize;
      ex.state().current.powerConfig = v;
      return qErrNone;
    };
    addOption(d);
  }
  {
    OptionDef d;
    d.option = 32;  // name
    d.kind = K::Bytes;
    d.maxBytes = kMaxName;
    d.getBytes = [](Exchange& ex, uint8_t, std::vector<uint8_t>& v) {
      v = ex.state().current.name;
      return qErrNone;
    };
    d.setBytes = [](Exchange& ex, uint8_t, const std::vector<uint8_t>& v) {
      // Any length up to kMaxName is stored unchanged.
      ex.state().current.name = v;
      return qErrNone;
    };
    addOption(d);
  }
  addOption(readOnly(33, K::U32, [](ModuleState&) { return kPowerLimit; }));
  {
    OptionDef d;
    d.option = 34;
    d.kind = K::U32;
    d.get = [](Exchange& ex, uint8_t, uint32_t& v) {
      v = ex.state().current.powerLimitMax;
      return qErrNone;
    };
    d.set = [](Exchange& ex, uint8_t, uint32_t v) {
      ex.state().current.powerLimitMax = v;
      return qErrNone;
    };
    addOption(d);
  }
  // 1 while kPowerLimit exceeds the configured maximum, else 0.
  addOption(readOnly(35, K::U32, [](ModuleState& s) { return kPowerLimit > s.current.powerLimitMax ? 1u : 0u; }));
  addOption(action(37, [](Exchange& ex) {
    ModuleState& s = ex.state();
    // Factory defaults replace both the working and the saved copy.
    s.current = s.saved = s.factory;
    return qErrNone;
  }));
  addOption(setting(38, &SystemSettings::linkInterface, [](uint32_t v) { return v < 4; }));
  {
    OptionDef d;
    d.option = 39;  // identifier: one 32-bit word per subindex 0 to 3
    d.kind = K::U32;
    d.getSub = [](Exchange& ex, uint8_t, uint8_t subindex, uint32_t& v) {
      // Subindex 0 to 3 only; anything higher answers qErrIndexRange.
      if (subindex > 3) return qErrIndexRange;
      v = ex.state().identifier[subindex];
      return qErrNone;
    };
    addOption(d);
  }
  addOption(readOnly(40, K::U32, [](ModuleState& s) { return s.hardwareVersion; }));
  addOption(readOnly(41, K::U32, [](ModuleState& s) { return s.errors; }));
  addOption(setting(42, &SystemSettings::ledMaxBrightness, [](uint32_t v) { return v <= 100; }));
  addOption(readOnly(43, K::U32, [](ModuleState& s) { return reportedBuild(s); }));
  addOption(readOnly(45, K::U32, [](ModuleState& s) { return reportedFeatures(s); }));
}

void SystemEntity::restarted(ModuleState& s) {
  // The base first drops unfinished bytes runs.
  UeiClass::restarted(s);
  s.current = s.saved;
  // The address follows the saved offset: offset 4 gives address 6.
  s.address = uint8_t(kBaseAddress + s.saved.softwareOffset);
  s.routeToMe = 0;
}

}  // namespace modsim
