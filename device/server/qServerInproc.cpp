/*
 * Lets streams created in the server's own process talk to the sharing server without the frontend
 * socket. A process-wide registry maps an address and frontend port to a shared port record.
 * Writers and deletes lock that record to learn whether the server is still reachable, and
 * Unregister clears its server pointer. A write runs the broker and module channel in the writer's
 * thread under the frontend lock. The server answers through Deliver, either into a frame queue
 * drained by the stream's read functions or into pending bytes that Flush hands to the client's
 * link outside the lock. Locks are taken port mutex first, then frontend lock.
 */
#include "qServerInproc.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "corvantis/qLink.h"
#include "device/engine/qLinkInternal.h"
#include "qServerRecord.h"
#include "qServerBroker.h"
#include "qServerModuleChannel.h"
#include "qSharedSocket.h"
#include "corvantis/qTrace.h"

// Shared with every client stream so it outlives the server's reachability; a stream made earlier
// can still lock it and find the server pointer null.
struct qInprocPort {
  std::mutex mutex;           // held by writers while they use the server
  qServer* server = nullptr;  // null once the server is out of reach
};

struct qInprocClient {
  std::shared_ptr<qInprocPort> port;
  std::string identity;
  // A nonzero link id makes Deliver collect bytes in pending for Flush; otherwise frames go to the
  // frames queue for the reader.
  uint32_t linkId = 0;  // frames are handed to this link as packets; 0: through the stream
  std::mutex mutex;  // guards frames and interrupted
  std::condition_variable arrived;
  std::deque<std::string> frames;
  bool interrupted = false;
  std::string frame;  // the frame being handed out (reader only)
  // Index of the next unread byte of frame.
  size_t index = 0;
  std::string pending;  // bytes for the link (linkId set), under the server's lock
};

namespace {

struct Registry {
  std::mutex mutex;
  // Keyed by address and frontend port; several keys may share one port.
  std::map<std::pair<uint32_t, uint16_t>, std::shared_ptr<qInprocPort>> ports;
};

Registry& sRegistry() {
  static Registry registry;
  return registry;
}

std::shared_ptr<qInprocPort> sFind(uint32_t address, uint16_t port) {
  Registry& r = sRegistry();
  std::lock_guard<std::mutex> guard(r.mutex);
  auto it = r.ports.find({address, port});
  return it != r.ports.end() ? it->second : nullptr;
}

// Makes sure a frame is in hand, waiting up to the poll interval for one.
qErr sHoldFrame(qInprocClient* c) {
  // Unread bytes left in the current frame are served without locking or waiting.
  if (c->index < c->frame.size()) return qErrNone;
  std::unique_lock<std::mutex> lock(c->mutex);
  c->arrived.wait_for(lock, std::chrono::milliseconds(kServerPollMs),
                      [c] { return !c->frames.empty() || c->interrupted; });
  // An interrupt ends one wait and is then cleared; without a frame the call returns qErrNotReady.
  c->interrupted = false;
  if (c->frames.empty()) return qErrNotReady;
  c->frame.swap(c->frames.front());
  c->frames.pop_front();
  c->index = 0;
  // Example: for frame "AB", reads return 'A' (index 1) and then 'B' (index 2), and the third read
  // waits for the next frame.
  return c->frame.empty() ? qErrIndexRange : qErrNone;
}

qErr sGet(uint8_t* out, void* ref) {
  auto* c = static_cast<qInprocClient*>(ref);
  if (c == nullptr || out == nullptr) return qErrParam;
  qErr err = sHoldFrame(c);
  if (err == qErrNone) *out = static_cast<uint8_t>(c->frame[c->index++]);
  return err;
}

qErr sReadSome(uint8_t* out, size_t n, size_t* got, void* ref) {
  auto* c = static_cast<qInprocClient*>(ref);
  if (c == nullptr || out == nullptr || got == nullptr || n == 0) return qErrParam;
  qErr err = sHoldFrame(c);
  if (err != qErrNone) return err;
  // Copies only what is left of the current frame: asking for 10 bytes with 3 left gives 3, and
  // the next frame is taken on a later call.
  const size_t k = std::min(n, c->frame.size() - c->index);
  std::memcpy(out, c->frame.data() + c->index, k);
  c->index += k;
  *got = k;
  return qErrNone;
}

qErr sPut(const uint8_t*, void*) { return qErrUnimplemented; }

// One frame to the server, as a network client's would arrive on the frontend.
qErr sWrite(const uint8_t* data, size_t n, void* ref) {
  auto* c = static_cast<qInprocClient*>(ref);
  if (c == nullptr || data == nullptr) return qErrNone;
  std::lock_guard<std::mutex> reach(c->port->mutex);
  qServer* server = c->port->server;
  if (server == nullptr) {
    qTrace(kTraceClient, "client: write of %d bytes dropped\n", static_cast<int>(n));
    return qErrNone;
  }
  std::lock_guard<std::mutex> guard(server->frontendShared->lock());
  // Comparing the send counter shows whether this write made the broker send to network clients;
  // the frontend is settled only then.
  const uint64_t sends = server->frontendSends;
  server->broker->clientFrame(c->identity, data, n);
  server->channel->pump();
  if (server->frontendSends != sends) server->frontendShared->settle();
  if (!server->pendingLinks.empty()) server->frontendShared->wake();  // the server thread hands them on
  return qErrNone;
}

void sInterrupt(void* ref) {
  auto* c = static_cast<qInprocClient*>(ref);
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    c->interrupted = true;
  }
  c->arrived.notify_all();
}

qErr sDelete(void* ref) {
  auto* c = static_cast<qInprocClient*>(ref);
  if (c == nullptr) return qErrNone;
  {
    // The client is removed from both server lists under the port and frontend locks, so the
    // server cannot deliver to or flush a client after it is freed.
    std::lock_guard<std::mutex> reach(c->port->mutex);
    qServer* server = c->port->server;
    if (server != nullptr) {
      std::lock_guard<std::mutex> guard(server->frontendShared->lock());
      server->inprocClients.erase(c->identity);
      auto& links = server->pendingLinks;
      links.erase(std::remove(links.begin(), links.end(), c), links.end());
    }
  }
  delete c;
  return qErrNone;
}

}  // namespace

void qServerInproc_Register(qServer* server, uint32_t address) {
  // The port record is made once per server and reused, so each address registered for the server
  // maps to the same record.
  if (!server->inprocPort) {
    server->inprocPort = std::make_shared<qInprocPort>();
    server->inprocPort->server = server;
  }
  std::shared_ptr<qInprocPort> port = server->inprocPort;
  Registry& r = sRegistry();
  std::lock_guard<std::mutex> guard(r.mutex);
  r.ports[{address, server->frontendPort}] = port;
}

void qServerInproc_Unregister(qServer* server) {
  std::shared_ptr<qInprocPort> port = server->inprocPort;
  if (!port) return;
  {
    Registry& r = sRegistry();
    std::lock_guard<std::mutex> guard(r.mutex);
    // Removes every key mapped to this server's port.
    for (auto it = r.ports.begin(); it != r.ports.end();) {
      if (it->second == port) {
        it = r.ports.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Taking the port mutex waits out a write already in progress; later writers find the pointer
  // null.
  std::lock_guard<std::mutex> reach(port->mutex);
  port->server = nullptr;
}

qStream* qServerInproc_CreateClient(uint32_t address, uint16_t port, uint32_t linkId) {
  static std::atomic<uint64_t> sequence{0};
  std::shared_ptr<qInprocPort> reach = sFind(address, port);
  if (!reach) return nullptr;
  auto* c = new (std::nothrow) qInprocClient;
  if (c == nullptr) return nullptr;
  c->port = reach;
  c->linkId = linkId;
  // The identity is a zero byte, "inproc-" and a counter value unique within the process, which
  // qServerInproc_IsClient recognises.
  c->identity = std::string("\0inproc-", 8) + std::to_string(sequence.fetch_add(1));
  qStream* stream = qStream_Create(sGet, sPut, sWrite, sDelete, c);
  if (stream == nullptr) {
    delete c;
    return nullptr;
  }
  qStream_SetInterrupt(stream, sInterrupt);
  qStream_SetReadSome(stream, sReadSome);
  bool reached = false;
  {
    std::lock_guard<std::mutex> guard(reach->mutex);
    qServer* server = reach->server;
    if (server != nullptr) {
      std::lock_guard<std::mutex> frontend(server->frontendShared->lock());
      // Registration happens under the port mutex, so a server that Unregister has already cleared
      // never gets the client.
      reached = server->inprocClients.emplace(c->identity, c).second;
    }
  }
  if (!reached) qStream_Destroy(&stream);  // gone meanwhile: the caller uses the network
  return stream;
}

bool qServerInproc_IsClient(const std::string& identity) {
  // Requires the eight-byte prefix and at least one byte after it.
  return identity.size() > 8 && identity.compare(0, 8, std::string("\0inproc-", 8)) == 0;
}

int qServerInproc_Deliver(qServer* server, const std::string& identity, const uint8_t* bytes, size_t n) {
  auto it = server->inprocClients.find(identity);
  if (it == server->inprocClients.end()) return 2;
  qInprocClient* c = it->second;
  if (c->linkId != 0) {
    // For a link client, a write that would push pending past kInprocMaxBytes is refused whole.
    // The first bytes put the client on pendingLinks, so it is listed once however many frames
    // follow.
    if (c->pending.size() + n > kInprocMaxBytes) return 1;
    if (c->pending.empty()) server->pendingLinks.push_back(c);
    c->pending.append(reinterpret_cast<const char*>(bytes), n);
    return 0;
  }
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    // A stream client whose reader lags by kInprocMaxFrames frames loses further frames.
    if (c->frames.size() >= kInprocMaxFrames) return 1;
    c->frames.emplace_back(reinterpret_cast<const char*>(bytes), n);
  }
  c->arrived.notify_one();
  return 0;
}

void qServerInproc_Flush(qServer* server) {
  for (;;) {
    bool idle = false;
    // Only the thread that changes the flag from false to true delivers. Any other thread returns
    // at once, because the holder's loop picks up its bytes.
    if (!server->delivering.compare_exchange_strong(idle, true)) return;  // its holder hands ours on too
    // The delivering thread's batch keeps its room from one flush to the next.
    std::vector<std::pair<uint32_t, std::string>>& batch = server->deliveryBatch;
    for (;;) {
      size_t used = 0;
      {
        std::lock_guard<std::mutex> guard(server->frontendShared->lock());
        for (qInprocClient* c : server->pendingLinks) {
          // The batch grows only past its largest earlier size. The swap moves each link's bytes
          // out and leaves the client the cleared old buffer, so allocations are reused.
          if (used == batch.size()) batch.emplace_back();
          batch[used].first = c->linkId;
          batch[used].second.clear();
          batch[used].second.swap(c->pending);
          ++used;
        }
        server->pendingLinks.clear();
      }
      // Passes repeat until one finds nothing, which catches bytes added while the previous pass
      // was delivering.
      if (used == 0) break;
      for (size_t i = 0; i < used; ++i) {
        const std::string& bytes = batch[i].second;
        qLink_DeliverPackets(batch[i].first, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      }
    }
    // After dropping the flag, the pending list is checked again under the lock. Bytes left by a
    // caller that saw the flag still set are then delivered by another turn of the outer loop.
    server->delivering.store(false);
    std::lock_guard<std::mutex> guard(server->frontendShared->lock());
    if (server->pendingLinks.empty()) return;
  }
}
