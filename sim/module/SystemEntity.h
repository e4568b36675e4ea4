// The system entity (command 3): identity, addresses, LED, heartbeat interval, power and
// temperature readings, name, save, reset and factory defaults.
#pragma once

#include "sim/module/UeiClass.h"

namespace modsim {

constexpr uint8_t kCmdSystem = 3;
constexpr uint32_t kRestartDownMs = 200;  // how long a reset keeps the connections down

class SystemEntity : public UeiClass {
 public:
  SystemEntity();
  void restarted(ModuleState& state) override;

  // Fixed readings (milli-units; temperatures in thousandths of a degree Celsius).
  static constexpr uint32_t kInputMilliVolts = 5000;
  static constexpr uint32_t kInputMilliAmps = 250;
  static constexpr int32_t kUnregulatedMilliVolts = 12000;
  static constexpr int32_t kUnregulatedMilliAmps = 310;
  static constexpr int32_t kTemperature = 38500;
  static constexpr int32_t kMinTemperature = 21000;
  static constexpr int32_t kMaxTemperature = 47250;
  static constexpr uint32_t kPowerLimit = 7500;
  static constexpr size_t kMaxName = 256;
  static constexpr size_t kMaxPowerConfig = 64;
};

}  // namespace modsim
