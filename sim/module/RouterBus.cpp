/*
 * Gives a router module an I2C bus (command 8) with further modules behind it, each a ModuleCore
 * of its own keyed by its even bus address. installRouterBus adds the bus to the router's core and
 * registers forward as that core's forwarder, so a packet for a bus address is received by that
 * module's core, whose replies go out through BusOutput on the router's Output. I2C writes keep
 * their bytes per target address and reads return them padded with zeros. A restart of the router
 * restarts every bus module and clears the written bytes and the pull-up.
 */
#include "sim/module/RouterBus.h"

#include <cstdio>
#include <cstdlib>

#include "sim/module/ModuleCore.h"

namespace modsim {

namespace {

constexpr uint8_t kStatusFailed = 0x80;
constexpr uint8_t kPullup = 1;
constexpr size_t kMaxTransfer = 23;

// Replies of a bus module go out on the router's connection; a restart of a bus module does
// not take the router's connection down.
class BusOutput : public Output {
 public:
  BusOutput(Output& out, ModuleCore& core) : out_(out), core_(core) {}
  void send(int endpoint, const Packet& p, bool isReply) override { out_.send(endpoint, p, isReply); }
  // Endpoint and downtime are ignored: only the bus module's own core restarts.
  void restart(int, uint32_t) override { core_.restart(); }

 private:
  Output& out_;
  ModuleCore& core_;
};

ModuleState busState(const BusModule& m) {
  ModuleState s;
  s.serialNumber = m.serialNumber;
  s.model = m.model;
  s.address = m.address;
  s.version = m.version;
  s.build = m.build;
  SystemSettings f;
  // Address 4 gives offset 2; current, saved and factory settings all start from these values.
  f.softwareOffset = uint8_t(m.address - 2);
  char name[32];
  std::snprintf(name, sizeof name, "Bus module %08X", m.serialNumber);
  f.name.assign(name, name + std::char_traits<char>::length(name));
  s.current = s.saved = s.factory = f;
  return s;
}

}  // namespace

bool parseBusModule(const std::string& text, BusModule& out) {
  unsigned serial = 0, address = 0, model = 12;
  char tail = 0;
  // n is 2 when the model is left out (it stays 12), 3 with a model and nothing after it, and 4
  // when anything trails, which is rejected: "51A00002:4" parses, "51A00002:4:12x" does not.
  int n = std::sscanf(text.c_str(), "%x:%u:%u%c", &serial, &address, &model, &tail);
  if (n != 2 && n != 3) return false;
  if (serial == 0 || address < 2 || address > 254 || address % 2 || model > 255) return false;
  out.serialNumber = serial;
  out.address = uint8_t(address);
  out.model = uint8_t(model);
  return true;
}

RouterBus::RouterBus(const std::vector<BusModule>& modules) {
  for (const BusModule& m : modules) {
    auto core = std::make_unique<ModuleCore>(busState(m));
    registerCommandClasses(*core);
    modules_[m.address] = std::move(core);
  }
}

RouterBus::~RouterBus() = default;

bool RouterBus::forward(int endpoint, const Packet& p, Output& out) {
  // Only the exact packet address is looked up; forwarded_ counts packets that reached a module.
  auto it = modules_.find(p.address);
  if (it == modules_.end()) return false;
  ++forwarded_;
  // busOut lives only for this receive call, so the bus module's replies and restarts are handled
  // while it runs.
  BusOutput busOut(out, *it->second);
  it->second->receive(endpoint, p, busOut);
  return true;
}

void RouterBus::handle(const Packet& request, Exchange& ex) {
  const std::vector<uint8_t>& d = request.data;
  // Requests shorter than 4 bytes, and 4-byte requests that are not a pull-up, get no reply.
  if (d.size() < 4) return;
  const uint8_t index = d[1];
  if (d.size() == 4 && d[2] == kPullup) {  // pull-up: index, 1, on/off
    pullup_ = d[3] != 0;
    ex.reply({kCmdI2C, index, kPullup, d[3], 0});
    return;
  }
  if (d.size() < 5) return;
  const uint8_t address = d[2];
  const uint8_t size = d[3];
  const uint8_t target = address & 0xFE;
  const bool present = modules_.count(target) != 0;
  const uint8_t failed = uint8_t(kStatusFailed | qErrNotFound);
  // The size limit is checked before presence, so an oversized read of an absent address reports a
  // size error.
  if (address & 1) {  // read: index, address | 1, size, speed
    if (size > kMaxTransfer) return ex.reply({kCmdI2C, index, address, 0, uint8_t(kStatusFailed | qErrSize)});
    if (!present) return ex.reply({kCmdI2C, index, address, 0, failed});
    std::vector<uint8_t> r{kCmdI2C, index, address, size, 0};
    // operator[] inserts an empty entry for a present module never written to, so its reads come
    // back all zeros.
    const std::vector<uint8_t>& mem = memory_[target];
    // After a write of AA BB to address 4, a read of address 5 with size 4 replies AA BB 00 00.
    for (uint8_t i = 0; i < size; ++i) r.push_back(i < mem.size() ? mem[i] : 0);
    ex.reply(std::move(r));
    return;
  }
  // write: index, address, size, speed, data
  if (d.size() != size_t(5) + size) return ex.reply({kCmdI2C, index, address, 0, uint8_t(kStatusFailed | qErrSize)});
  if (!present) return ex.reply({kCmdI2C, index, address, 0, failed});
  // A zero-size write only tests presence and leaves the earlier bytes in place.
  if (size > 0) memory_[target].assign(d.begin() + 5, d.end());
  ex.reply({kCmdI2C, index, address, 0, 0});
}

void RouterBus::endpointClosed(int endpoint) {
  for (auto& m : modules_) m.second->endpointClosed(endpoint);
}

void RouterBus::restarted(ModuleState&) {
  for (auto& m : modules_) m.second->restart();
  memory_.clear();
  pullup_ = false;
}

void installRouterBus(ModuleCore& router, const std::vector<BusModule>& modules) {
  auto bus = std::make_unique<RouterBus>(modules);
  // The pointer is taken before ownership moves into the router's core, so the forwarder relies on
  // the core keeping the bus alive.
  RouterBus* raw = bus.get();
  router.setForwarder([raw](int endpoint, const Packet& p, Output& out) { return raw->forward(endpoint, p, out); });
  router.add(std::move(bus));
}

}  // namespace modsim
