// SystemClass: the system entity (command 3) of a module: identity, addresses, LED, power and
// temperature readings, name, save, reset and factory defaults. Every operation is one UEI
// exchange on the entity's index.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Entity.h"

namespace Quorvan {
namespace Corvantis {

class SystemClass : public EntityClass {
 public:
  static constexpr uint8_t kCommand = 3;

  SystemClass() = default;
  ~SystemClass() override;
  qErr init(Module* module, uint8_t index) { return EntityClass::init(module, kCommand, index); }
  // Formats a version word (getVersion) as "major.minor.patch"; the full text's length.
  static int formatVersion(uint32_t version, char* buffer, size_t size);

  qErr getModule(uint8_t* value);  // option 1
  qErr getRouter(uint8_t* value);  // option 2
  qErr setRouter(uint8_t value);  // option 2
  qErr getHBInterval(uint8_t* value);  // option 3
  qErr setHBInterval(uint8_t value);  // option 3
  qErr getLED(uint8_t* value);  // option 4
  qErr setLED(uint8_t value);  // option 4
  qErr getBootSlot(uint8_t* value);  // option 6
  qErr setBootSlot(uint8_t value);  // option 6
  qErr getVersion(uint32_t* value);  // option 7
  qErr getModel(uint8_t* value);  // option 8
  qErr getSerialNumber(uint32_t* value);  // option 9
  qErr getInputVoltage(uint32_t* value);  // option 12
  qErr getModuleHardwareOffset(uint8_t* value);  // option 13
  qErr getModuleBaseAddress(uint8_t* value);  // option 14
  qErr getModuleSoftwareOffset(uint8_t* value);  // option 15
  qErr setModuleSoftwareOffset(uint8_t value);  // option 15
  qErr getRouterAddressSetting(uint8_t* value);  // option 16
  qErr routeToMe(uint8_t value);  // option 20
  qErr getInputCurrent(uint32_t* value);  // option 21
  qErr getUptime(uint32_t* value);  // option 22
  qErr getMaximumTemperature(int32_t* value);  // option 23
  qErr getUnregulatedVoltage(int32_t* value);  // option 25
  qErr getUnregulatedCurrent(int32_t* value);  // option 26
  qErr getTemperature(int32_t* value);  // option 27
  qErr getMinimumTemperature(int32_t* value);  // option 28
  qErr getInputPowerSource(uint8_t* value);  // option 29
  qErr getInputPowerBehavior(uint8_t* value);  // option 30
  qErr setInputPowerBehavior(uint8_t value);  // option 30
  qErr getPowerLimit(uint32_t* value);  // option 33
  qErr getPowerLimitMax(uint32_t* value);  // option 34
  qErr setPowerLimitMax(uint32_t value);  // option 34
  qErr getPowerLimitState(uint32_t* value);  // option 35
  qErr getLinkInterface(uint8_t* value);  // option 38
  qErr setLinkInterface(uint8_t value);  // option 38
  qErr getHardwareVersion(uint32_t* value);  // option 40
  qErr getErrors(uint32_t* value);  // option 41
  qErr getLEDMaxBrightness(uint8_t* value);  // option 42
  qErr setLEDMaxBrightness(uint8_t value);  // option 42
  qErr getBuild(uint32_t* value);  // option 43
  qErr getProtocolFeatures(uint32_t* value);  // option 45
  qErr save();  // option 10
  qErr reset();  // option 11
  qErr logEvents();  // option 24
  qErr resetDeviceToFactoryDefaults();  // option 37
  // Option 31: 32-bit words moved as their raw bytes; *count is in words (in: capacity).
  qErr getInputPowerBehaviorConfig(uint32_t* words, size_t* count);
  qErr setInputPowerBehaviorConfig(const uint32_t* words, size_t count);
  // Option 32: the name as bytes (no terminator is added); *size in: capacity, out: length.
  qErr getName(uint8_t* buffer, size_t* size);
  qErr setName(const uint8_t* name, size_t size);

 private:
  qErr getSigned(uint8_t option, int32_t* value);
};

}  // namespace Corvantis
}  // namespace Quorvan
