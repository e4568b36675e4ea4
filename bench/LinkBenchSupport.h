// Shared pieces of the link and stream benchmarks: an in-process module simulator on a loopback
// port, an engine link to it, plain loopback sockets for the baselines, process CPU time, and
// a record of the baselines measured earlier in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sim/module/ModuleSim.h"

namespace linkbench {

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kAddress = 2;

// The simulator on 127.0.0.1 (port chosen by the system).
std::unique_ptr<modsim::ModuleSim> startSimulator();
// Engine link to it; 0 on failure.
uint32_t openLink(const modsim::ModuleSim& sim);

// Blocking TCP connection to 127.0.0.1:port with TCP_NODELAY; -1 on failure.
int connectLoopback(uint16_t port);
// A connected pair of plain loopback TCP sockets (both TCP_NODELAY, blocking).
bool socketPair(int* client, int* server);
bool writeAll(int fd, const uint8_t* data, size_t n);
bool readAll(int fd, uint8_t* data, size_t n);

// CPU time of the whole process (user + system), seconds.
double processCpuSeconds();

// Figures of baselines for the ratios of later benchmarks in the same run.
void setBaseline(const std::string& name, double value);
// 0 when that baseline did not run (filtered out).
double baseline(const std::string& name);
// Adds counter "ratio_<name>" = value / baseline, when the baseline ran.
void reportRatio(benchmark::State& state, const std::string& name, double value);

}  // namespace linkbench
