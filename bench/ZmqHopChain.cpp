/*
 * Builds a chain of threads joined by ZeroMQ sockets, each forwarding messages from its input to
 * its output with no other work, so a round trip measures hand-overs alone. edge makes a connected
 * PAIR pair, and stage starts one forwarding thread. The constructor lays out the Direct or
 * NetworkClient path, and roundTrip sends one token through it. The destructor shuts the context
 * down first so that blocked threads end and can be joined.
 */
#include "ZmqHopChain.h"

#include <zmq.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace linkbench {

namespace {
// Receive timeout on the caller's end only, so a lost message makes roundTrip fail after 3 seconds
// instead of blocking for good.
constexpr int kWaitMs = 3000;
}

void* ZmqHopChain::edge(void** receiver) {
  static std::atomic<unsigned> sequence{0};
  char endpoint[64];
  // A process-wide counter gives every edge its own inproc name, even across several chains.
  std::snprintf(endpoint, sizeof endpoint, "inproc://hop-chain-%u", sequence.fetch_add(1));
  *receiver = zmq_socket(context_, ZMQ_PAIR);
  void* sender = zmq_socket(context_, ZMQ_PAIR);
  // A failure only clears ok_; whatever sockets were made are still handed back.
  if (*receiver == nullptr || sender == nullptr || zmq_bind(*receiver, endpoint) != 0 ||
      zmq_connect(sender, endpoint) != 0)
    ok_ = false;
  return sender;
}

void ZmqHopChain::stage(std::vector<Route> routes) {
  // The routes are copied into the thread, which closes their sockets when it ends.
  threads_.emplace_back([routes] {
    std::vector<zmq_pollitem_t> items;
    for (const Route& r : routes) items.push_back(zmq_pollitem_t{r.in, 0, ZMQ_POLLIN, 0});
    std::string identity;
    char buffer[256];
    bool running = true;
    while (running) {
      // Waits with no timeout; zmq_ctx_shutdown in the destructor makes the poll fail, which ends
      // the thread.
      if (zmq_poll(items.data(), static_cast<int>(items.size()), -1) < 0) break;
      for (size_t i = 0; running && i < items.size(); ++i) {
        if ((items[i].revents & ZMQ_POLLIN) == 0) continue;
        const Route& r = routes[i];
        // From a ROUTER, the first frame is the sender's identity; only the latest one is kept,
        // for addressing a reply to a ROUTER.
        if (r.fromRouter) {
          int n = zmq_recv(r.in, buffer, sizeof buffer, 0);
          if (n < 0) running = false;
          else identity.assign(buffer, static_cast<size_t>(n));
        }
        int n = running ? zmq_recv(r.in, buffer, sizeof buffer, 0) : -1;
        if (n < 0) running = false;
        // A ROUTER output needs the identity frame first, marked ZMQ_SNDMORE.
        if (running && r.toRouter) zmq_send(r.out, identity.data(), identity.size(), ZMQ_SNDMORE);
        if (running && zmq_send(r.out, buffer, static_cast<size_t>(n), 0) < 0) running = false;
      }
    }
    // Linger 0, so closing drops unsent messages and zmq_ctx_term is not held up.
    for (const Route& r : routes) {
      int zero = 0;
      zmq_setsockopt(r.in, ZMQ_LINGER, &zero, sizeof zero);
      zmq_close(r.in);
      // A socket that is both routes' output is closed once.
      bool again = false;
      for (const Route& o : routes) again = again || (&o != &r && o.in == r.out);
      if (!again) {
        zmq_setsockopt(r.out, ZMQ_LINGER, &zero, sizeof zero);
        zmq_close(r.out);
      }
    }
  });
}

ZmqHopChain::ZmqHopChain(Path path) : context_(zmq_ctx_new()) {
  if (context_ == nullptr) {
    ok_ = false;
    return;
  }
  // Direct path: the caller sends into the module stage, which forwards to the in-pipe stage,
  // which forwards to last_.
  if (path == Path::Direct) {
    void *moduleIn, *inIn;
    first_ = edge(&moduleIn);
    void* toIn = edge(&inIn);
    void* toCaller = edge(&last_);
    stage({{moduleIn, toIn, false, false}});  // module
    stage({{inIn, toCaller, false, false}});  // in-pipe
  } else {
    void *moduleIn, *devInIn;
    void* toModule = edge(&moduleIn);
    void* toDevIn = edge(&devInIn);
    void* toCaller = edge(&last_);
    // Caller's DEALER to the server's ROUTER, and the way back to the client's reader: both over
    // loopback TCP.
    void* router = zmq_socket(context_, ZMQ_ROUTER);
    first_ = zmq_socket(context_, ZMQ_DEALER);
    void* back = zmq_socket(context_, ZMQ_PAIR);
    void* clientIn = zmq_socket(context_, ZMQ_PAIR);
    char endpoint[64] = {};
    char backEndpoint[64] = {};
    size_t size = sizeof endpoint;
    size_t backSize = sizeof backEndpoint;
    if (router == nullptr || first_ == nullptr || back == nullptr || clientIn == nullptr ||
        zmq_bind(router, "tcp://127.0.0.1:*") != 0 ||
        zmq_getsockopt(router, ZMQ_LAST_ENDPOINT, endpoint, &size) != 0 || zmq_connect(first_, endpoint) != 0 ||
        zmq_bind(back, "tcp://127.0.0.1:*") != 0 ||
        zmq_getsockopt(back, ZMQ_LAST_ENDPOINT, backEndpoint, &backSize) != 0 ||
        zmq_connect(clientIn, backEndpoint) != 0)
      ok_ = false;
    // The stages start even after a failed setup; with ok_ false, roundTrip returns false at once.
    stage({{router, toModule, true, false}});    // server thread
    stage({{moduleIn, toDevIn, false, false}});  // module
    stage({{devInIn, back, false, false}});      // device in-pipe
    stage({{clientIn, toCaller, false, false}}); // client in-pipe
  }
  int waitMs = kWaitMs;
  zmq_setsockopt(last_, ZMQ_RCVTIMEO, &waitMs, sizeof waitMs);
}

bool ZmqHopChain::roundTrip() {
  // Eight bytes with no terminator; a reply of any other length counts as a failure.
  const char token[8] = {'r', 'o', 'u', 'n', 'd', 't', 'r', 'p'};
  char back[16];
  return ok_ && zmq_send(first_, token, sizeof token, 0) == sizeof token &&
         zmq_recv(last_, back, sizeof back, 0) == sizeof token;
}

ZmqHopChain::~ZmqHopChain() {
  if (context_ == nullptr) return;
  // Shutdown comes first so every stage's blocking poll or receive returns and its thread can be
  // joined; each stage closes its own sockets.
  zmq_ctx_shutdown(context_);
  for (std::thread& t : threads_) t.join();
  int zero = 0;
  // first_ and last_ belong to no stage's routes, so they are closed here.
  for (void* s : {first_, last_}) {
    if (s == nullptr) continue;
    zmq_setsockopt(s, ZMQ_LINGER, &zero, sizeof zero);
    zmq_close(s);
  }
  // zmq_ctx_term waits for every socket to be closed, which the closes above and in the stages
  // provide.
  zmq_ctx_term(context_);
}

}  // namespace linkbench
