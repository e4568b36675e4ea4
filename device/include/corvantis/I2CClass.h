// I2CClass: an I2C bus of a module (command 8; the entity index is the bus).
#pragma once

#include <cstdint>

#include "Entity.h"

namespace Quorvan {
namespace Corvantis {

class I2CClass : public EntityClass {
 public:
  static constexpr uint8_t kCommand = 8;
  static constexpr uint8_t kMaxTransfer = 23;

  I2CClass() = default;
  ~I2CClass() override;
  qErr init(Module* module, uint8_t index) { return EntityClass::init(module, kCommand, index); }

  // Bus speed 0 to 3, sent with every transfer (qErrParam above 3).
  qErr setSpeed(uint8_t speed);
  qErr getSpeed(uint8_t* speed) const;
  // Transfers of at most 23 bytes with the device at address (8-bit form, read bit clear).
  // A failed transfer gives the status the module reports.
  qErr read(uint8_t address, uint8_t size, uint8_t* buffer);
  qErr write(uint8_t address, uint8_t size, const uint8_t* data);
  qErr setPullup(bool enable);

 private:
  qErr transfer(const uint8_t* request, uint8_t requestSize, uint8_t matchSize, uint8_t* reply, uint8_t* replySize);

  uint8_t speed = 0;
};

}  // namespace Corvantis
}  // namespace Quorvan
