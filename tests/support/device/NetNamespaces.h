// Two network namespaces made for one test, "host" and "module", joined by a veth pair, so that
// discovery traffic never reaches the machine's own interfaces. Both have loopback up and a
// multicast route on their end of the pair. The namespaces are named only while they are set
// up; afterwards they live through the descriptors held here and vanish with this object (or
// with the process, however it ends).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

class NamespacePair {
 public:
  NamespacePair();   // needs root and iproute2; ok() and error() tell how it went
  ~NamespacePair();
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  bool ok() const { return hostFd_ >= 0 && moduleFd_ >= 0; }
  const std::string& error() const { return error_; }

  int host() const { return hostFd_; }
  int module() const { return moduleFd_; }
  // The two ends of the pair, as stored (network byte order), and as text.
  static uint32_t hostAddress();
  static uint32_t moduleAddress();
  static const char* hostText() { return "10.200.7.1"; }
  static const char* moduleText() { return "10.200.7.2"; }

  // Runs fn on a new thread that entered the namespace, and waits for it. Threads that fn
  // starts stay in the namespace. False (fn not run) when entering failed.
  static bool runIn(int ns, const std::function<void()>& fn);
  // Starts fn on a thread inside the namespace; the caller joins it.
  static std::thread startIn(int ns, std::function<void()> fn);

 private:
  int hostFd_ = -1;
  int moduleFd_ = -1;
  std::string error_;
};

}  // namespace testsupport
