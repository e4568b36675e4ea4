// EntityClass: one instance (index) of one command class on one module; gets, sets and calls
// its options as UEI exchanges through the module's link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Link.h"

namespace Quorvan {
namespace Corvantis {

class Module;

class EntityClass {
 public:
  EntityClass();
  virtual ~EntityClass();
  EntityClass(const EntityClass&) = delete;
  EntityClass& operator=(const EntityClass&) = delete;

  // Binds the entity; the module must outlive it.
  qErr init(Module* module, uint8_t command, uint8_t index);
  uint8_t getIndex() const;

  // Gets: a fresh streamed value is taken from the link's cache (qErrStreamStale when it was
  // read before) instead of asking the module. A reply without a value gives qErrSize.
  qErr getUEI8(uint8_t option, uint8_t* value);
  qErr getUEI16(uint8_t option, uint16_t* value);
  qErr getUEI32(uint8_t option, uint32_t* value);
  qErr getUEI8(uint8_t option, uint8_t subindex, uint8_t* value);
  qErr getUEI16(uint8_t option, uint8_t subindex, uint16_t* value);
  qErr getUEI32(uint8_t option, uint8_t subindex, uint32_t* value);
  qErr setUEI8(uint8_t option, uint8_t value);
  qErr setUEI16(uint8_t option, uint16_t value);
  qErr setUEI32(uint8_t option, uint32_t value);
  qErr setUEI8(uint8_t option, uint8_t subindex, uint8_t value);
  qErr setUEI16(uint8_t option, uint8_t subindex, uint16_t value);
  qErr setUEI32(uint8_t option, uint8_t subindex, uint32_t value);
  // A bytes value (at most 128 chunks of 24 bytes).
  qErr setUEIBytes(uint8_t option, const uint8_t* data, size_t size);
  // Reads a bytes value into buffer: qErrMemory (after the bytes that fitted) when the module
  // sends more than capacity, qErrTimeout when a chunk does not come within 1 s.
  qErr getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* received);
  // Byte count to unit count: qErrMemory when not a whole multiple of unit.
  static qErr getUEIBytesCheck(size_t* count, size_t unit);
  qErr callUEI(uint8_t option);

  // General forms. getUEI sends a subindex when request->type is ueiTypeByte (its byteValue).
  qErr getUEI(uint8_t option, uei* value);
  qErr setUEI(uint8_t option, uei* value);
  qErr setUEI(uint8_t option, uint8_t subindex, uei* value);

  // Raw packets to and from this entity's module.
  qErr sendPacket(uint8_t command, uint8_t size, const uint8_t* data);
  qErr receivePacket(const uint8_t* match, uint8_t* size, uint8_t* out);

  // Waits up to 1 s for a value of the option that the module sends on its own.
  qErr awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t unused);
  qErr drainUEI(uint8_t option);

  qErr saveEntityToStore();
  qErr loadEntityFromStore();
  qErr resetEntityToFactoryDefaults();

  // Streaming shortcuts on this entity.
  qErr setStreamEnabled(bool enable);
  qErr registerOptionCallback(uint8_t option, bool enable, StreamCallback callback, void* reference);
  qErr getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity, size_t* count);

 protected:
  Module* getModule() const;
  uint8_t getCommand() const;

 private:
  qErr getValue(uint8_t option, bool hasSubindex, uint8_t subindex, uint32_t* value);
  qErr setValue(uint8_t option, bool hasSubindex, uint8_t subindex, ueiType type, uint32_t value);
  qErr setRequest(uint8_t option, bool hasSubindex, uint8_t subindex, uei* value);
  qErr storeOperation(uint8_t option);

  class impl;
  std::unique_ptr<impl> pImpl;
};

}  // namespace Corvantis
}  // namespace Quorvan
