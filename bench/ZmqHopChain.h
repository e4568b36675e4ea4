// Bare ZeroMQ messages passed between threads in the shape of a link path of the present
// design, with no work at any stage: the floor that the hand-overs alone set for a round trip.
#pragma once

#include <memory>
#include <thread>
#include <vector>

namespace linkbench {

class ZmqHopChain {
 public:
  enum class Path {
    // A direct link, and a client link in the process of its sharing server (which reaches the
    // module from the caller's thread and gets its answer from the device link's reader):
    // caller, module, in-pipe, caller (3 hand-overs).
    Direct,
    // A client in another process than its sharing server: caller's DEALER over TCP to the
    // server thread's ROUTER, module, device in-pipe, over TCP to the client's in-pipe, caller
    // (5 hand-overs between these threads, besides the messaging library's own I/O threads).
    NetworkClient,
  };
  explicit ZmqHopChain(Path path);
  ~ZmqHopChain();
  ZmqHopChain(const ZmqHopChain&) = delete;
  ZmqHopChain& operator=(const ZmqHopChain&) = delete;

  bool ok() const { return ok_; }
  // One message round the path; false when it did not come back.
  bool roundTrip();

 private:
  struct Route {
    void* in;
    void* out;
    bool fromRouter;
    bool toRouter;
  };
  void* edge(void** receiver);  // a PAIR pair: the sending end; the receiving end into *receiver
  void stage(std::vector<Route> routes);

  void* context_;
  void* first_ = nullptr;  // caller's sending end
  void* last_ = nullptr;   // caller's receiving end
  bool ok_ = true;
  std::vector<std::thread> threads_;
};

}  // namespace linkbench
