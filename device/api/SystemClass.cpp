/*
 * Exposes the system class of a module as named accessors, each bound to one fixed option number
 * and forwarded to getUEI8, getUEI32, setUEI8, setUEI32, callUEI or the byte-array calls. A getter
 * and setter for the same setting share one option number. Signed readings go through getSigned,
 * and the variable-length settings size their buffers in elements before the byte calls.
 */
#include "corvantis/SystemClass.h"

#include "corvantis/qVersion.h"

namespace Quorvan {
namespace Corvantis {

namespace {
constexpr uint8_t kPowerBehaviorConfig = 31;
constexpr uint8_t kName = 32;
}  // namespace

SystemClass::~SystemClass() = default;

int SystemClass::formatVersion(uint32_t version, char* buffer, size_t size) {
  return qVersion_ParseString(version, buffer, size);
}

// The 32-bit reading is converted to signed, so 0xFFFFFFFF becomes -1. The value is also written
// when the error is qErrStreamStale, so callers get the last reading along with that status.
qErr SystemClass::getSigned(uint8_t option, int32_t* value) {
  if (value == nullptr) return qErrParam;
  uint32_t v = 0;
  qErr err = getUEI32(option, &v);
  if (err == qErrNone || err == qErrStreamStale) *value = int32_t(v);
  return err;
}

// Each one-line accessor only picks the option number and width. 8-bit and 32-bit options must not
// be swapped, since each is read through the width-specific call.
qErr SystemClass::getModule(uint8_t* value) { return getUEI8(1, value); }
qErr SystemClass::getRouter(uint8_t* value) { return getUEI8(2, value); }
qErr SystemClass::setRouter(uint8_t value) { return setUEI8(2, value); }
qErr SystemClass::getHBInterval(uint8_t* value) { return getUEI8(3, value); }
qErr SystemClass::setHBInterval(uint8_t value) { return setUEI8(3, value); }
qErr SystemClass::getLED(uint8_t* value) { return getUEI8(4, value); }
qErr SystemClass::setLED(uint8_t value) { return setUEI8(4, value); }
qErr SystemClass::getBootSlot(uint8_t* value) { return getUEI8(6, value); }
qErr SystemClass::setBootSlot(uint8_t value) { return setUEI8(6, value); }
qErr SystemClass::getVersion(uint32_t* value) { return getUEI32(7, value); }
qErr SystemClass::getModel(uint8_t* value) { return getUEI8(8, value); }
qErr SystemClass::getSerialNumber(uint32_t* value) { return getUEI32(9, value); }
qErr SystemClass::getInputVoltage(uint32_t* value) { return getUEI32(12, value); }
qErr SystemClass::getModuleHardwareOffset(uint8_t* value) { return getUEI8(13, value); }
qErr SystemClass::getModuleBaseAddress(uint8_t* value) { return getUEI8(14, value); }
qErr SystemClass::getModuleSoftwareOffset(uint8_t* value) { return getUEI8(15, value); }
qErr SystemClass::setModuleSoftwareOffset(uint8_t value) { return setUEI8(15, value); }
qErr SystemClass::getRouterAddressSetting(uint8_t* value) { return getUEI8(16, value); }
qErr SystemClass::routeToMe(uint8_t value) { return setUEI8(20, value); }
qErr SystemClass::getInputCurrent(uint32_t* value) { return getUEI32(21, value); }
qErr SystemClass::getUptime(uint32_t* value) { return getUEI32(22, value); }
qErr SystemClass::getMaximumTemperature(int32_t* value) { return getSigned(23, value); }
qErr SystemClass::getUnregulatedVoltage(int32_t* value) { return getSigned(25, value); }
qErr SystemClass::getUnregulatedCurrent(int32_t* value) { return getSigned(26, value); }
qErr SystemClass::getTemperature(int32_t* value) { return getSigned(27, value); }
qErr SystemClass::getMinimumTemperature(int32_t* value) { return getSigned(28, value); }
qErr SystemClass::getInputPowerSource(uint8_t* value) { return getUEI8(29, value); }
qErr SystemClass::getInputPowerBehavior(uint8_t* value) { return getUEI8(30, value); }
qErr SystemClass::setInputPowerBehavior(uint8_t value) { return setUEI8(30, value); }
qErr SystemClass::getPowerLimit(uint32_t* value) { return getUEI32(33, value); }
qErr SystemClass::getPowerLimitMax(uint32_t* value) { return getUEI32(34, value); }
qErr SystemClass::setPowerLimitMax(uint32_t value) { return setUEI32(34, value); }
qErr SystemClass::getPowerLimitState(uint32_t* value) { return getUEI32(35, value); }
qErr SystemClass::getLinkInterface(uint8_t* value) { return getUEI8(38, value); }
qErr SystemClass::setLinkInterface(uint8_t value) { return setUEI8(38, value); }
qErr SystemClass::getHardwareVersion(uint32_t* value) { return getUEI32(40, value); }
qErr SystemClass::getErrors(uint32_t* value) { return getUEI32(41, value); }
qErr SystemClass::getLEDMaxBrightness(uint8_t* value) { return getUEI8(42, value); }
qErr SystemClass::setLEDMaxBrightness(uint8_t value) { return setUEI8(42, value); }
qErr SystemClass::getBuild(uint32_t* value) { return getUEI32(43, value); }
qErr SystemClass::getProtocolFeatures(uint32_t* value) { return getUEI32(45, value); }
// Actions carry no value: save, reset, event logging and factory reset are each a bare callUEI on
// their option.
qErr SystemClass::save() { return callUEI(10); }
qErr SystemClass::reset() { return callUEI(11); }
qErr SystemClass::logEvents() { return callUEI(24); }
qErr SystemClass::resetDeviceToFactoryDefaults() { return callUEI(37); }

// On entry *count is the capacity in 32-bit words, so 8 words ask for up to 32 bytes. The received
// byte count is stored into *count and then handed to getUEIBytesCheck with a unit of 4. A zero
// capacity is rejected before any request is sent.
qErr SystemClass::getInputPowerBehaviorConfig(uint32_t* words, size_t* count) {
  if (words == nullptr || count == nullptr || *count == 0) return qErrParam;
  size_t received = 0;
  qErr err = getUEIBytes(kPowerBehaviorConfig, reinterpret_cast<uint8_t*>(words), *count * 4, &received);
  if (err != qErrNone) return err;
  *count = received;
  return getUEIBytesCheck(count, 4);
}

qErr SystemClass::setInputPowerBehaviorConfig(const uint32_t* words, size_t count) {
  // A null array is allowed only when nothing is sent. The byte length sent is count × 4.
  if (words == nullptr && count > 0) return qErrParam;
  return setUEIBytes(kPowerBehaviorConfig, reinterpret_cast<const uint8_t*>(words), count * 4);
}

// Works like the power-behavior config getter but in single bytes. *size is the buffer capacity on
// entry and holds the checked received length on return.
qErr SystemClass::getName(uint8_t* buffer, size_t* size) {
  if (buffer == nullptr || size == nullptr || *size == 0) return qErrParam;
  size_t received = 0;
  qErr err = getUEIBytes(kName, buffer, *size, &received);
  if (err != qErrNone) return err;
  *size = received;
  return getUEIBytesCheck(size, 1);
}

// The name bytes and their length are passed through unchanged, with no checks in this method.
qErr SystemClass::setName(const uint8_t* name, size_t size) { return setUEIBytes(kName, name, size); }

}  // namespace Corvantis
}  // namespace Quorvan
