// Store slots (command 4): numbered storage areas read and written through open, read, write
// and close requests. Stores 0 and 1 with four slots each; every slot holds up to 256 bytes
// except store 1, slot 3 (32 bytes). Faults for the host's checks: a wrong checksum in the reply
// to one write, a read reply without bytes.
#pragma once

#include <array>
#include <map>
#include <vector>

#include "sim/module/CommandClass.h"

namespace modsim {

constexpr uint8_t kCmdStoreSlots = 4;

struct SlotFaults {
  uint32_t badChecksumOnWrite = 0;  // the n-th write request from now (1 = the next) gets a wrong checksum
  uint32_t emptyReadReply = 0;      // the n-th read request from now gets a reply without bytes
};

class StoreSlots : public CommandClass {
 public:
  static constexpr uint8_t kStores = 2;
  static constexpr uint8_t kSlots = 4;

  std::vector<uint8_t> commands() const override { return {kCmdStoreSlots}; }
  void handle(const Packet& request, Exchange& ex) override;
  void endpointClosed(int endpoint) override;

  void setFaults(const SlotFaults& f) { faults_ = f; }
  // Contents of a slot (empty for an unknown one).
  std::vector<uint8_t> slot(uint8_t store, uint8_t slot) const;
  void setSlot(uint8_t store, uint8_t slot, std::vector<uint8_t> data);
  uint32_t openHandles() const { return uint32_t(handles_.size()); }

 private:
  struct Handle {
    uint8_t store, slot;
    bool write;
    size_t position = 0;
    std::vector<uint8_t> data;  // what a write collected
  };
  static size_t capacity(uint8_t store, uint8_t slot);
  std::array<std::array<std::vector<uint8_t>, kSlots>, kStores> slots_{};
  std::map<uint8_t, Handle> handles_;
  uint8_t nextHandle_ = 1;
  SlotFaults faults_;
};

}  // namespace modsim
