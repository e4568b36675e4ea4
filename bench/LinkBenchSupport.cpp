/*
 * Helpers for the link benchmarks: the in-process module simulator on TCP and an engine link to
 * it. Plain loopback sockets with blocking full reads and writes serve the baseline figures. A
 * mutex-guarded map keeps baselines that later benchmarks divide by.
 */
#include "LinkBenchSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "corvantis/qLink.h"
#include "support/device/LoopbackListener.h"

namespace linkbench {

std::unique_ptr<modsim::ModuleSim> startSimulator() {
  modsim::ModuleConfig config;
  config.serialNumber = kSerial;
  config.address = kAddress;
  auto sim = std::make_unique<modsim::ModuleSim>(config);
  modsim::Transports t;
  t.tcp = true;
  // Only the TCP transport is enabled; a failed start gives null, so callers must check before
  // use.
  if (sim->start(t) != qErrNone) return nullptr;
  return sim;
}

uint32_t openLink(const modsim::ModuleSim& sim) {
  // The loopback address is passed in network byte order; the port is whichever one the simulator
  // was given.
  return qLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), sim.tcpPort());
}

namespace {

// Turns off Nagle's algorithm so small requests and replies go out at once, keeping coalescing
// delay out of round-trip figures; a failure is ignored.
void noDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

int connectLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // The socket is closed on a failed connect so the descriptor does not leak.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  noDelay(fd);
  return fd;
}

bool socketPair(int* client, int* server) {
  *client = *server = -1;
  testsupport::LoopbackListener listener(1);
  if (!listener.ok()) return false;
  *client = connectLoopback(listener.port());
  // accept is tried only after a successful connect.
  if (*client >= 0) *server = listener.accept();
  // Either failure leaves both outputs at -1 with no descriptor open.
  if (*server < 0) {
    if (*client >= 0) close(*client);
    *client = -1;
    return false;
  }
  noDelay(*server);
  return true;
}

bool writeAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE; short sends loop until
    // all n bytes are gone.
    ssize_t k = send(fd, data, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    // Zero or any other error ends with false; bytes already sent are not taken back.
    if (k <= 0) return false;
    data += k;
    n -= size_t(k);
  }
  return true;
}

bool readAll(int fd, uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t k = recv(fd, data, n, 0);
    if (k < 0 && errno == EINTR) continue;
    // k == 0 means the peer closed before n bytes arrived.
    if (k <= 0) return false;
    data += k;
    n -= size_t(k);
  }
  return true;
}

double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Seconds and microseconds are summed separately; the microseconds are scaled by 1e-6.
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

namespace {

std::mutex gBaselineMutex;
// A function-local static, so the map exists on first use whatever the order of static
// initialization.
std::map<std::string, double>& baselines() {
  static std::map<std::string, double> m;
  return m;
}

}  // namespace

void setBaseline(const std::string& name, double value) {
  std::lock_guard<std::mutex> lock(gBaselineMutex);
  baselines()[name] = value;
}

double baseline(const std::string& name) {
  std::lock_guard<std::mutex> lock(gBaselineMutex);
  auto it = baselines().find(name);
  // A name that was never set gives 0, which reportRatio treats as no baseline.
  return it == baselines().end() ? 0.0 : it->second;
}

void reportRatio(benchmark::State& state, const std::string& name, double value) {
  double base = baseline(name);
  // A baseline of 0 or less adds no counter, so there is no division by zero.
  if (base > 0) state.counters["ratio_" + name] = value / base;
}

}  // namespace linkbench
