// Bare ZeroMQ messages passed between threads in the shape of a link path, with no work at any
// stage: the floor that the thread hand-overs alone set for a round trip.
#pragma once

#include <memory>
#include <thread>
#include <vector>

namespace linkbench {

class ZmqHopChain {
 public:
  // The server path: caller, client out-pipe, relay, TCP DEALER to a ROUTER broker, sync,
  // device out-pipe, module, device in-pipe, sync, broker, relay, client in-pipe, caller
  // (12 hand-overs). The direct path: caller, out-pipe, module, in-pipe, caller (4).
  explicit ZmqHopChain(bool serverPath);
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
