// Network discovery timings. Sends multicast, so it runs only inside the namespaces that
// bench/network_discovery.sh makes (host 10.200.7.1, a simulated module at 10.200.7.2); anywhere
// else every benchmark stops with an error before sending anything.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "corvantis/qDiscovery.h"
#include "device/common/qDiscoveryInterfaces.h"

namespace {

// True when the only listed interface is the bench namespace's end of the veth pair.
bool sInBenchNamespace() {
  uint32_t interfaces[8];
  size_t n = qDiscovery_GetIPv4Interfaces(interfaces, 8);
  return n == 1 && interfaces[0] == inet_addr("10.200.7.1");
}

bool sCount(const linkSpec*, bool* found, void*) {
  *found = true;
  return true;
}

// Baseline for the module request: the 2 s listen timeout alone, on an idle UDP socket.
void BM_Baseline_ListenTimeout(benchmark::State& state) {
  for (auto _ : state) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    pollfd p = {s, POLLIN, 0};
    benchmark::DoNotOptimize(poll(&p, 1, 2000));
    close(s);
  }
}
BENCHMARK(BM_Baseline_ListenTimeout)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TCPDiscovery_OneModule(benchmark::State& state) {
  if (!sInBenchNamespace()) {
    state.SkipWithError("not inside the bench namespace: run bench/network_discovery.sh");
    return;
  }
  for (auto _ : state) {
    uint8_t found = qDiscovery_EnumerateModules(TCPIP, sCount, nullptr, 0);
    if (found != 1) state.SkipWithError("the simulated module was not found");
  }
}
BENCHMARK(BM_TCPDiscovery_OneModule)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Baseline for the loopback probe: 50 plain UDP sockets bound to the probe ports and closed.
void BM_Baseline_50UdpSockets(benchmark::State& state) {
  for (auto _ : state) {
    for (int k = 0; k < 50; ++k) {
      int s = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(9850 + k));
      benchmark::DoNotOptimize(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
      close(s);
    }
  }
}
BENCHMARK(BM_Baseline_50UdpSockets)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LoopbackProbe_NoServer(benchmark::State& state) {
  if (!sInBenchNamespace()) {
    state.SkipWithError("not inside the bench namespace: run bench/network_discovery.sh");
    return;
  }
  for (auto _ : state) {
    if (qDiscovery_EnumerateModules(QETHER, sCount, nullptr, 0) != 0) state.SkipWithError("found a server");
  }
}
BENCHMARK(BM_LoopbackProbe_NoServer)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
