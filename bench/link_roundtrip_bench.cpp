// One UEI get (serial number of the system entity) from a caller thread through the link
// engine to the module simulator on loopback TCP and back, against plain socket round trips of
// the same request and reply bytes:
//   RawPair      two plain loopback sockets, the far one answered from its own thread;
//   HandOver     the same with the engine's thread layout and nothing else (the caller hands
//                the request to a writer thread, a reader thread hands the reply back);
//   RawSimulator a plain socket to the same simulator.
// BM_RoundTrip_Interleaved runs all of them in alternating rounds, so that the ratios hold on
// a machine whose load changes during the run.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LinkBenchSupport.h"
#include "corvantis/qLink.h"
#include "corvantis/qUEI.h"

namespace {

using Clock = std::chrono::steady_clock;
using linkbench::kAddress;
using linkbench::kSerial;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kSystemCommand = 3;
constexpr uint8_t kSerialOption = 9;

uei serialRequest() {
  uei r{};
  r.module = kAddress;
  r.command = kSystemCommand;
  r.option = kUEIOptionGet | kSerialOption;
  r.specifier = kUEISpecifierHost;
  r.type = ueiTypeVoid;
  return r;
}

// What the reply is matched against: a get is answered with the bare option code.
uei serialReplyTemplate() {
  uei r = serialRequest();
  r.option = kSerialOption;
  r.specifier = 0;
  return r;
}

Bytes wire(const qPacket* p) {
  uint8_t buf[kPacketMaxWire];
  size_t n = 0;
  qPacket_GetBytes(p, buf, sizeof buf, &n);
  return Bytes(buf, buf + n);
}

Bytes requestBytes() {
  uei r = serialRequest();
  qPacket* p = qUEI_CreatePacket(&r);
  Bytes b = wire(p);
  qPacket_Destroy(&p);
  return b;
}

// The module's answer: command, option code, index and the serial number, big-endian.
Bytes replyBytes() {
  uint8_t data[7] = {kSystemCommand, kSerialOption, 0};
  qUEI_StoreInt(data + 3, kSerial);
  qPacket* p = qPacket_CreateWithData(kAddress, sizeof data, data);
  Bytes b = wire(p);
  qPacket_Destroy(&p);
  return b;
}

uint8_t matchSerialReply(const qPacket* packet, const void* ref) {
  uei reply = *static_cast<const uei*>(ref);
  return qUEI_MatchReply(packet, &reply) ? 1 : 0;
}

// Far side of a plain socket pair: answers every request from its own thread.
class Answerer {
 public:
  Answerer() {
    if (!linkbench::socketPair(&client_, &server_)) return;
    thread_ = std::thread([this] {
      const Bytes reply = replyBytes();
      Bytes in(requestBytes().size());
      while (linkbench::readAll(server_, in.data(), in.size()) &&
             linkbench::writeAll(server_, reply.data(), reply.size())) {
      }
    });
  }
  ~Answerer() {
    if (client_ >= 0) shutdown(client_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (client_ >= 0) close(client_);
    if (server_ >= 0) close(server_);
  }
  int client() const { return client_; }

 private:
  int client_ = -1;
  int server_ = -1;
  std::thread thread_;
};

class RawPairTrip {
 public:
  bool ok() const { return peer_.client() >= 0; }
  bool once() {
    int fd = peer_.client();
    return linkbench::writeAll(fd, request_.data(), request_.size()) && linkbench::readAll(fd, in_.data(), in_.size()) &&
           in_ == reply_;
  }

 private:
  Answerer peer_;
  const Bytes request_ = requestBytes();
  const Bytes reply_ = replyBytes();
  Bytes in_ = Bytes(reply_.size());
};

// One-slot hand-over between two threads.
class Slot {
 public:
  void put(const Bytes& b) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      value_ = b;
      full_ = true;
    }
    cv_.notify_one();
  }
  bool take(Bytes* out) {  // false once closed
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return full_ || closed_; });
    if (!full_) return false;
    out->swap(value_);
    full_ = false;
    return true;
  }
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  Bytes value_;
  bool full_ = false;
  bool closed_ = false;
};

class HandOverTrip {
 public:
  HandOverTrip() {
    if (!ok()) return;
    int fd = peer_.client();
    writer_ = std::thread([this, fd] {
      Bytes out;
      while (toWriter_.take(&out) && linkbench::writeAll(fd, out.data(), out.size())) {
      }
    });
    reader_ = std::thread([this, fd] {
      Bytes in(reply_.size());
      while (linkbench::readAll(fd, in.data(), in.size())) toCaller_.put(in);
      toCaller_.close();
    });
  }
  ~HandOverTrip() {
    toWriter_.close();
    if (writer_.joinable()) writer_.join();
    if (peer_.client() >= 0) shutdown(peer_.client(), SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
  }
  bool ok() const { return peer_.client() >= 0; }
  bool once() {
    toWriter_.put(request_);
    return toCaller_.take(&in_) && in_ == reply_;
  }

 private:
  Answerer peer_;
  const Bytes request_ = requestBytes();
  const Bytes reply_ = replyBytes();
  Bytes in_;
  Slot toWriter_, toCaller_;
  std::thread writer_, reader_;
};

class RawSimulatorTrip {
 public:
  RawSimulatorTrip() : sim_(linkbench::startSimulator()) {
    if (sim_) fd_ = linkbench::connectLoopback(sim_->tcpPort());
  }
  ~RawSimulatorTrip() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool once() {
    return linkbench::writeAll(fd_, request_.data(), request_.size()) && linkbench::readAll(fd_, in_.data(), in_.size()) &&
           in_ == reply_;
  }

 private:
  std::unique_ptr<modsim::ModuleSim> sim_;
  int fd_ = -1;
  const Bytes request_ = requestBytes();
  const Bytes reply_ = replyBytes();
  Bytes in_ = Bytes(reply_.size());
};

// qLink_PutPacket, then qLink_AwaitFirst with the UEI reply match.
class EngineTrip {
 public:
  EngineTrip() : sim_(linkbench::startSimulator()) {
    if (sim_) id_ = linkbench::openLink(*sim_);
    packet_ = qUEI_CreatePacket(&request_);
  }
  ~EngineTrip() {
    qPacket_Destroy(&packet_);
    if (id_ != 0) qLink_Destroy(&id_);
  }
  bool ok() const { return id_ != 0 && packet_ != nullptr; }
  bool once() {
    if (qLink_PutPacket(id_, packet_) != qErrNone) return false;
    qPacket* answer = qLink_AwaitFirst(id_, matchSerialReply, &expected_, 1000);
    if (answer == nullptr) return false;
    uei reply = expected_;
    bool good = qUEI_MatchReply(answer, &reply) && reply.type == ueiTypeInt && reply.value.intValue == kSerial;
    qPacket_Destroy(&answer);
    return good;
  }

 private:
  std::unique_ptr<modsim::ModuleSim> sim_;
  uint32_t id_ = 0;
  uei request_ = serialRequest();
  const uei expected_ = serialReplyTemplate();
  qPacket* packet_ = nullptr;
};

template <typename Trip>
void BM_RoundTrip(benchmark::State& state) {
  Trip trip;
  if (!trip.ok()) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    if (!trip.once()) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
}

// One iteration is a round of kTrips round trips of each kind in turn. Counters: mean wall
// time (us_) and process CPU time (cpu_us_) per round trip of each kind, in microseconds, and
// the engine's wall-time ratios to the baselines.
void BM_RoundTrip_Interleaved(benchmark::State& state) {
  constexpr int kTrips = 50;
  RawPairTrip rawPair;
  HandOverTrip handOver;
  RawSimulatorTrip rawSimulator;
  EngineTrip engine;
  if (!rawPair.ok() || !handOver.ok() || !rawSimulator.ok() || !engine.ok()) {
    state.SkipWithError("set-up failed");
    return;
  }
  double wall[4] = {}, cpu[4] = {};
  auto round = [&](auto& trip, int k) {
    Clock::time_point start = Clock::now();
    double cpuStart = linkbench::processCpuSeconds();
    for (int i = 0; i < kTrips; ++i)
      if (!trip.once()) return false;
    cpu[k] += linkbench::processCpuSeconds() - cpuStart;
    wall[k] += std::chrono::duration<double>(Clock::now() - start).count();
    return true;
  };
  for (auto _ : state) {
    if (!round(rawPair, 0) || !round(handOver, 1) || !round(rawSimulator, 2) || !round(engine, 3)) {
      state.SkipWithError("round trip failed");
      return;
    }
  }
  const double trips = double(state.iterations()) * kTrips;
  const char* names[4] = {"raw_pair", "hand_over", "raw_sim", "engine"};
  for (int k = 0; k < 4; ++k) {
    state.counters[std::string("us_") + names[k]] = wall[k] / trips * 1e6;
    state.counters[std::string("cpu_us_") + names[k]] = cpu[k] / trips * 1e6;
  }
  for (int k = 0; k < 3; ++k) state.counters[std::string("engine_per_") + names[k]] = wall[3] / wall[k];
}

BENCHMARK_TEMPLATE(BM_RoundTrip, RawPairTrip)->UseRealTime();
BENCHMARK_TEMPLATE(BM_RoundTrip, HandOverTrip)->UseRealTime();
BENCHMARK_TEMPLATE(BM_RoundTrip, RawSimulatorTrip)->UseRealTime();
BENCHMARK_TEMPLATE(BM_RoundTrip, EngineTrip)->UseRealTime();
BENCHMARK(BM_RoundTrip_Interleaved)->UseRealTime()->MinTime(3.0);

}  // namespace
