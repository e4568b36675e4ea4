/*
 * Makes two network namespaces joined by a veth pair by running the ip tool, and keeps them alive
 * only through open descriptors. The constructor first deletes names left by processes of an
 * earlier run that are gone, then builds both namespaces under unique names, opens them, and drops
 * the names whatever happened. runIn and startIn execute code inside a namespace by calling setns
 * on a dedicated thread, so the calling thread never changes namespace.
 */
#include "support/device/NetNamespaces.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "support/device/Subprocess.h"

namespace testsupport {
namespace {

constexpr const char* kPrefix = "cvnd-";

// Runs ip with the arguments; true when it exited with 0.
bool sIp(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  // Only an exit code of 0 counts as success; any other outcome of RunProcess is a failure.
  return RunProcess(args, {}, 30).exitCode == 0;
}

// Names left by an earlier run of this fixture whose process is gone.
void sRemoveStale() {
  DIR* dir = opendir("/run/netns");
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name.rfind(kPrefix, 0) != 0) continue;
    // cvnd-<h|m>-<pid>-<n>
    long pid = std::strtol(name.c_str() + 7, nullptr, 10);
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  closedir(dir);
  for (auto& name : stale) sIp({"netns", "del", name});
}

}  // namespace

uint32_t NamespacePair::hostAddress() { return inet_addr(hostText()); }
uint32_t NamespacePair::moduleAddress() { return inet_addr(moduleText()); }

NamespacePair::NamespacePair() {
  if (geteuid() != 0) {
    error_ = "network namespaces need root";
    return;
  }
  sRemoveStale();
  // The static counter keeps tags unique between pairs in one process; for example, the second
  // pair made by pid 4120 gets the tag "4120-1".
  static std::atomic<int> sequence{0};
  const std::string tag = std::to_string(getpid()) + "-" + std::to_string(sequence++);
  const std::string host = std::string(kPrefix) + "h-" + tag;
  const std::string module = std::string(kPrefix) + "m-" + tag;
  struct Side { const std::string& ns; const char* dev; const char* address; };
  const Side sides[] = {{host, "vh", "10.200.7.1/24"}, {module, "vm", "10.200.7.2/24"}};

  // The && chain stops at the first failing command, so no later step runs on something that was
  // never made; each veth end is created directly in its own namespace.
  bool made = sIp({"netns", "add", host}) && sIp({"netns", "add", module}) &&
              sIp({"link", "add", "vh", "netns", host, "type", "veth", "peer", "name", "vm", "netns", module});
  for (const Side& s : sides) {
    made = made && sIp({"-n", s.ns, "link", "set", "lo", "up"}) &&
           sIp({"-n", s.ns, "addr", "add", s.address, "dev", s.dev}) &&
           sIp({"-n", s.ns, "link", "set", s.dev, "up"}) &&
           sIp({"-n", s.ns, "route", "add", "224.0.0.0/4", "dev", s.dev});
  }
  if (made) {
    hostFd_ = open(("/run/netns/" + host).c_str(), O_RDONLY | O_CLOEXEC);
    moduleFd_ = open(("/run/netns/" + module).c_str(), O_RDONLY | O_CLOEXEC);
  }
  // The descriptors keep the namespaces; the names go at once.
  sIp({"netns", "del", host});
  sIp({"netns", "del", module});
  // ok() needs both descriptors, so a failed ip step (which skips the opens) or either failed open
  // releases both and sets the error text.
  if (!ok()) {
    error_ = "could not make network namespaces with a veth pair (ip netns, ip link)";
    if (hostFd_ >= 0) close(hostFd_);
    if (moduleFd_ >= 0) close(moduleFd_);
    hostFd_ = moduleFd_ = -1;
  }
}

NamespacePair::~NamespacePair() {
  if (hostFd_ >= 0) close(hostFd_);
  if (moduleFd_ >= 0) close(moduleFd_);
}

bool NamespacePair::runIn(int ns, const std::function<void()>& fn) {
  bool entered = false;
  std::thread t([&] {
    // setns changes only the calling thread's namespace, so a fresh thread confines it; entered is
    // read after join, which orders the access.
    entered = setns(ns, CLONE_NEWNET) == 0;
    if (entered) fn();
  });
  t.join();
  return entered;
}

std::thread NamespacePair::startIn(int ns, std::function<void()> fn) {
  return std::thread([ns, fn = std::move(fn)] {
    // fn was moved into the thread; if setns fails, the thread ends without running fn and the
    // caller is not told.
    if (setns(ns, CLONE_NEWNET) == 0) fn();
  });
}

}  // namespace testsupport
