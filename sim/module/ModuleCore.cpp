/*
 * Installs the command classes and routes each received packet. Sync, route-control and heartbeat
 * replies are handled here; other packets for this address go to the class registered for their
 * command byte, and UEI commands with no class get an error reply. CoreExchange is what a handler
 * sees: its replies leave from the module's address through Output, and a restart it asks for is
 * passed on only after the handler returns. Heartbeats that were sent are remembered per endpoint
 * until their reply arrives, the endpoint closes or the module restarts.
 */
#include "sim/module/ModuleCore.h"

#include <algorithm>
#include <chrono>

#include "sim/module/ModuleQueries.h"
#include "sim/module/ScratchEntity.h"
#include "sim/module/EntityStore.h"
#include "sim/module/FactoryData.h"
#include "sim/module/StoreSlots.h"
#include "sim/module/StreamControl.h"
#include "sim/module/StreamDemo.h"
#include "sim/module/SystemEntity.h"
#include "sim/module/UeiClass.h"
#include "sim/module/UpgradeEntity.h"

namespace modsim {

void registerCommandClasses(ModuleCore& core) {
  // A class added later for a command byte it shares with an earlier one replaces that one in the
  // look-up. EntityStore and ModuleQueries look classes up at request time, so classes added after
  // them are still found.
  core.add(std::make_unique<SystemEntity>());
  core.add(std::make_unique<ModuleQueries>(core));
  core.add(std::make_unique<UpgradeEntity>());
  core.add(std::make_unique<ScratchEntity>());
  core.add(std::make_unique<StreamControl>());
  core.add(std::make_unique<StreamDemo>());
  core.add(std::make_unique<StoreSlots>());
  core.add(std::make_unique<FactoryData>());
  core.add(std::make_unique<EntityStore>(core));
}

bool isNonUeiCommand(uint8_t c) {
  static constexpr uint8_t kList[] = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};
  return std::find(std::begin(kList), std::end(kList), c) != std::end(kList);
}

namespace {

// At most 16 heartbeats per endpoint wait for a reply; the oldest is forgotten to make room.
constexpr size_t kMaxPendingHeartbeats = 16;
constexpr uint8_t kStreamTypeInt = 3;

class CoreExchange : public Exchange {
 public:
  CoreExchange(ModuleCore& core, int endpoint, Output& out) : core_(core), endpoint_(endpoint), out_(out) {}
  ModuleState& state() override { return core_.state(); }
  int endpoint() const override { return endpoint_; }
  void reply(std::vector<uint8_t> data) override {
    // An error reply is 4 bytes with bit 0x80 of its third byte set; it is counted only for UEI
    // commands.
    if (data.size() == 4 && (data[2] & 0x80) && !isNonUeiCommand(data[0])) ++core_.counters().errorReplies;
    Packet p;
    p.address = core_.state().address;
    p.data = std::move(data);
    out_.send(endpoint_, p, true);
  }
  void restart(uint32_t downMs) override {
    restartPending_ = true;
    restartDownMs_ = downMs;
  }
  // A restart asked for by the handler follows the replies it sent.
  void finish() {
    // out_.send has already taken every reply of the handler, so the restart is queued behind
    // them.
    if (restartPending_) out_.restart(endpoint_, restartDownMs_);
  }

 private:
  bool restartPending_ = false;
  uint32_t restartDownMs_ = 0;
  ModuleCore& core_;
  int endpoint_;
  Output& out_;
};

}  // namespace

ModuleCore::ModuleCore(ModuleState initial) : state_(std::move(initial)) {}

void ModuleCore::add(std::unique_ptr<CommandClass> cls) {
  for (uint8_t c : cls->commands()) byCommand_[c] = cls.get();
  classes_.push_back(std::move(cls));
}

Packet ModuleCore::heartbeat(int endpoint, uint8_t v) {
  auto& pending = pendingHeartbeats_[endpoint];
  if (pending.size() >= kMaxPendingHeartbeats) pending.pop_front();
  // The expected reply wraps at 256: heartbeat 0xFF expects 0x01.
  pending.push_back(uint8_t(v + 2));
  ++counters_.heartbeatsSent;
  Packet p;
  p.address = state_.address;
  p.data = {0x00, v};
  return p;
}

Packet ModuleCore::streamSample(uint8_t command, uint8_t option, uint8_t index, uint32_t value) {
  ++counters_.streamSamples;
  // bootTime is renewed by restart(), so timestamps start again from zero after each restart.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - state_.bootTime);
  uint64_t stamp = uint64_t(us.count());
  Packet p;
  p.address = state_.address;
  // The option keeps its low 6 bits, and the index its low 5 bits below the 0x40 flag.
  p.data = {command, uint8_t(option & 0x3F), uint8_t(0x40 | (index & 0x1F)), kStreamTypeInt};
  putU32(p.data, uint32_t(stamp >> 32));
  putU32(p.data, uint32_t(stamp));
  putU32(p.data, value);
  p.data.push_back(0);
  return p;
}

void ModuleCore::receive(int endpoint, const Packet& p, Output& out) {
  ++counters_.packetsIn;
  if (p.address == kSyncAddress && p.data.empty()) {
    ++counters_.syncRequests;
    Packet answer;
    answer.address = state_.address;
    // The answer is an empty packet from the module's address; the classes are told of the sync
    // only after it.
    out.send(endpoint, answer, true);
    CoreExchange ex(*this, endpoint, out);
    for (auto& c : classes_) c->synced(ex);
    ex.finish();
    return;
  }
  if (p.address == kRouteAddress && p.data.size() == 1) {
    ++counters_.routeControls;
    counters_.lastRoute = p.data[0];
    return;
  }
  // The forwarder sees only packets for other addresses; any it declines are counted as ignored
  // below.
  if (p.address != state_.address && forwarder_ && forwarder_(endpoint, p, out)) return;
  if (p.address != state_.address || p.data.empty()) {
    ++counters_.ignored;
    return;
  }
  const uint8_t command = p.data[0];
  if (command == 0 && p.data.size() == 2) {  // heartbeat reply
    auto& pending = pendingHeartbeats_[endpoint];
    // A reply may answer any outstanding heartbeat, not only the oldest. A second reply to the
    // same beat finds nothing and counts as bad.
    auto it = std::find(pending.begin(), pending.end(), p.data[1]);
    if (it == pending.end()) {
      ++counters_.heartbeatBadReplies;
    } else {
      pending.erase(it);
      ++counters_.heartbeatReplies;
    }
    return;
  }
  CoreExchange ex(*this, endpoint, out);
  if (CommandClass* cls = find(command)) {
    ++counters_.requests;
    cls->handle(p, ex);
    ex.finish();
    return;
  }
  // A non-UEI command with no class gets no answer at all.
  if (isNonUeiCommand(command)) {
    ++counters_.ignored;
    return;
  }
  // A UEI command of a class this module does not have.
  ++counters_.requests;
  uint8_t option = p.data.size() > 1 ? p.data[1] : 0;
  uint8_t index = p.data.size() > 2 ? p.data[2] : 0;
  // A get option (0x40 set) is answered with its flag cleared, and a set option (0x80) with both
  // top bits set: 0x45 gives 0x05, and 0x85 gives 0xC5.
  uint8_t replyOption = (option & 0xC0) == 0x40 ? uint8_t(option & 0x3F)
                        : (option & 0xC0) == 0x80 ? uint8_t(option | 0xC0)
                                                  : option;
  // Fewer than 3 data bytes cannot name an option and index, so the error is a short command
  // rather than an invalid entity.
  ex.reply(ueiErrorReply(command, replyOption, index,
                         p.data.size() < 3 ? uint8_t(qErrShortCommand) : uint8_t(qErrInvalidEntity)));
}

void ModuleCore::endpointClosed(int endpoint) {
  pendingHeartbeats_.erase(endpoint);
  for (auto& c : classes_) c->endpointClosed(endpoint);
}

void ModuleCore::restart() {
  // Replies to heartbeats sent before a restart then match nothing and count as bad.
  pendingHeartbeats_.clear();
  for (auto& c : classes_) c->restarted(state_);
  state_.bootTime = std::chrono::steady_clock::now();
  ++counters_.restarts;
}

}  // namespace modsim
