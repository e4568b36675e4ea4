/*
 * Runs the simulated module on one worker thread that polls a wake eventfd, an optional discovery
 * socket and each transport's listener or connection. Bytes read are parsed into packets for
 * ModuleCore, which answers through Impl's Output methods. Outgoing packets wait in a queue sorted
 * by due time; runDue copies them into each endpoint's output buffer, which is written when the
 * descriptor is writable. Public methods either set faults under the mutex or post a closure that
 * the worker runs between polls, then wait for it. Each endpoint's generation number lets queued
 * packets for a connection that has since closed be discarded.
 */
#include "sim/module/ModuleSim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <random>

#include "sim/module/Transport.h"

namespace modsim {

namespace {

using Clock = std::chrono::steady_clock;
// A packet that would take the buffer past this limit is dropped whole, never written in part.
constexpr size_t kMaxOutput = 64 * 1024;  // unsent bytes kept per connection
// post gives up waiting after this long; its closure may still run later.
constexpr uint32_t kActionWaitMs = 2000;
// A burst is refilled only when the buffer is empty, up to this many bytes each time.
constexpr size_t kBurstChunk = 16 * 1024;  // burst bytes queued per connection at a time
constexpr uint8_t kBurstCommand = 3;       // system entity, uptime option
constexpr uint8_t kBurstOption = 22;

enum class Kind { Tcp, Serial, Node, Stream };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Tcp: return "tcp";
    case Kind::Serial: return "pty";
    case Kind::Node: return "node";
    default: return "stream";
  }
}

// Connections that are sockets: TCP clients and a given stream socket.
bool isSocket(Kind k) { return k == Kind::Tcp || k == Kind::Stream; }

// One per transport, with ids counting from 1 in the order start opens them.
struct Endpoint {
  int id = 0;
  Kind kind = Kind::Tcp;
  int listenFd = -1;
  int fd = -1;  // TCP client or pty master
  PtyPair pty;
  std::string linkPath;
  std::string linkTarget;
  uint16_t port = 0;
  // Raised by every connectionClosed, so queue entries stamped with an older value are skipped by
  // runDue.
  uint32_t generation = 0;
  bool peerSeen = false;  // TCP: a client is connected; pty: bytes arrived since it was made
  bool routeOff = false;
  uint32_t replies = 0;   // on this connection
  // Alternates 0 and 1 with each periodic beat.
  uint8_t nextBeat = 0;   // value of the next periodic heartbeat (0 up, 1 down)
  RawParser raw;
  FrameParser frames;
  std::vector<uint8_t> out;
  Clock::time_point nextHeartbeat{};
  bool down = false;
  Clock::time_point upAt{};
  uint32_t burstLeft = 0;  // stream samples still to send
  uint32_t burstNext = 0;  // value of the next one
};

enum class What { Bytes, Restart, Close, Reset };

// seq is given by enqueue; due alone decides the order, and equal dues keep their insertion order.
struct Timed {
  Clock::time_point due;
  uint64_t seq;
  int ep;
  uint32_t generation;
  What what;
  std::vector<uint8_t> wire;
  uint32_t downMs;
};

// All three settings copies start equal. softwareOffset is the address minus 2, so address 6 gives
// offset 4.
ModuleState initialState(const ModuleConfig& c) {
  ModuleState s;
  s.serialNumber = c.serialNumber;
  s.model = c.model;
  s.address = c.address;
  s.version = c.version;
  s.build = c.build;
  s.protocolFeatures = c.protocolFeatures;
  s.hardwareVersion = c.hardwareVersion;
  for (int i = 0; i < 4; ++i) s.identifier[i] = c.identifier[i];
  SystemSettings f;
  f.router = c.router;
  f.heartbeatMs = c.heartbeatMs;
  f.name.assign(c.name.begin(), c.name.end());
  f.softwareOffset = uint8_t(c.address - 2);
  for (uint32_t w : {5000u, 250u, 0u, 1u}) putU32(f.powerConfig, w);
  s.current = s.saved = s.factory = f;
  s.bootTime = Clock::now();
  return s;
}

}  // namespace

// Every field is guarded by mu; the worker holds it at all times except inside poll.
struct ModuleSim::Impl : public Output {
  explicit Impl(ModuleConfig c) : config(std::move(c)), core(initialState(config)) {
    registerCommandClasses(core);
    // A router bus is installed only when the configuration lists bus modules.
    if (!config.bus.empty()) installRouterBus(core, config.bus);
  }

  ModuleConfig config;
  Transports transports;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  ModuleCore core;
  std::vector<Endpoint> endpoints;
  int discoveryFd = -1;
  int wakeFd = -1;
  std::thread worker;
  std::atomic<bool> stopping{false};
  bool running = false;

  // Faults.
  uint32_t replyDelayMs = 0;
  uint32_t dropNext = 0;
  bool silent = false;
  uint32_t closeAfter = 0;
  bool closeAfterReset = false;
  uint32_t garbageOnConnect = 0;
  bool oddOnConnect = false;

  std::deque<Timed> queue;
  uint64_t queueSeq = 0;
  std::vector<std::function<void()>> actions;
  uint64_t actionsPosted = 0;
  uint64_t actionsDone = 0;
  // A fixed seed makes the connect-time garbage repeat from run to run.
  std::mt19937 rng{0x5EED};

  void log(const std::string& s) {
    if (config.log) config.log(s);
  }
  void logBytes(const Endpoint& ep, const char* dir, const std::vector<uint8_t>& wire) {
    if (config.log) log(std::string(kindName(ep.kind)) + " " + dir + " " + hexText(wire));
  }

  Endpoint* endpoint(int id) {
    for (auto& e : endpoints)
      if (e.id == id) return &e;
    return nullptr;
  }

  void wake() {
    // Before start and after closeAll there is no eventfd, so nothing is woken.
    if (wakeFd < 0) return;
    uint64_t one = 1;
    ssize_t r = write(wakeFd, &one, sizeof one);
    (void)r;
  }

  // ---- Output ----

  void send(int epId, const Packet& p, bool isReply) override {
    Endpoint* ep = endpoint(epId);
    if (!ep) return;
    // Silence drops every packet, but only replies are counted as dropped. dropNext counts down
    // only while the module is not silent.
    if (silent || (isReply && dropNext > 0)) {
      if (isReply) {
        if (!silent) --dropNext;
        ++core.counters().repliesDropped;
      }
      return;
    }
    // Only replies are delayed; heartbeats and unsolicited packets are due at once.
    Clock::time_point due = Clock::now() + std::chrono::milliseconds(isReply ? replyDelayMs : 0);
    enqueue(Timed{due, 0, epId, ep->generation, What::Bytes, wireBytes(p), 0});
    // Replies are counted per connection only while closeAfter is set. The close gets the same due
    // time as the reply and a later seq, so the reply goes first.
    if (isReply && closeAfter > 0 && ++ep->replies == closeAfter)
      enqueue(Timed{due, 0, epId, ep->generation, closeAfterReset ? What::Reset : What::Close, {}, 0});
  }

  void restart(int epId, uint32_t downMs) override {
    // A restart is delayed like a reply, so it comes after the replies sent before it. runDue
    // ignores its endpoint and generation.
    Clock::time_point due = Clock::now() + std::chrono::milliseconds(replyDelayMs);
    Endpoint* ep = endpoint(epId);
    enqueue(Timed{due, 0, epId, ep ? ep->generation : 0, What::Restart, {}, downMs});
  }

  void enqueue(Timed t) {
    t.seq = ++queueSeq;
    auto it = queue.end();
    while (it != queue.begin() && std::prev(it)->due > t.due) --it;
    queue.insert(it, std::move(t));
  }

  // ---- connections ----

  void appendOut(Endpoint& ep, const std::vector<uint8_t>& bytes) {
    if (ep.fd < 0) return;
    if (ep.out.size() + bytes.size() > kMaxOutput) {
      log(std::string(kindName(ep.kind)) + " output full, bytes dropped");
      return;
    }
    ep.out.insert(ep.out.end(), bytes.begin(), bytes.end());
  }

  void sendPacketBytes(Endpoint& ep, const std::vector<uint8_t>& wire) {
    logBytes(ep, ">", wire);
    ++core.counters().packetsOut;
    // Only the serial pseudo-terminal wraps packets in frames; every other transport carries raw
    // packet bytes.
    appendOut(ep, ep.kind == Kind::Serial ? serialFrame(wire) : wire);
  }

  void flushOut(Endpoint& ep) {
    while (ep.fd >= 0 && !ep.out.empty()) {
      // MSG_NOSIGNAL turns a write to a socket whose peer has gone into an error instead of a
      // SIGPIPE.
      ssize_t n = isSocket(ep.kind) ? ::send(ep.fd, ep.out.data(), ep.out.size(), MSG_NOSIGNAL)
                                       : ::write(ep.fd, ep.out.data(), ep.out.size());
      if (n > 0) {
        ep.out.erase(ep.out.begin(), ep.out.begin() + n);
        continue;
      }
      // The kernel buffer is full; the rest waits for POLLOUT.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      // A write of 0 or any other error ends a socket connection, while a pseudo-terminal only
      // loses its pending output.
      if (isSocket(ep.kind)) {
        closeClient(ep, false);
      } else {
        ep.out.clear();
      }
      return;
    }
  }

  // Resets everything tied to one connection. The raised generation voids its queued packets, and
  // the core and its classes forget that connection's heartbeats and transfers.
  void connectionClosed(Endpoint& ep) {
    ++ep.generation;
    ep.peerSeen = false;
    ep.routeOff = false;
    ep.replies = 0;
    ep.nextBeat = 0;
    ep.out.clear();
    ep.raw.reset();
    ep.frames.reset();
    ep.nextHeartbeat = {};
    ep.burstLeft = 0;
    core.endpointClosed(ep.id);
  }

  void closeClient(Endpoint& ep, bool reset) {
    if (ep.fd < 0) return;
    if (reset) {
      // A zero linger time makes close send a reset instead of a normal shutdown.
      linger l{1, 0};
      setsockopt(ep.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(ep.fd);
    ep.fd = -1;
    connectionClosed(ep);
    log(std::string(kindName(ep.kind)) + (reset ? " connection reset" : " connection closed"));
  }

  qErr openPtyEndpoint(Endpoint& ep) {
    // Node pseudo-terminals use the configured read timeout, and the others use 1.
    qErr e = openPty(ep.kind == Kind::Node ? transports.nodeReadTimeoutTenths : 1, ep.pty);
    if (e != qErrNone) return e;
    if (ep.kind == Kind::Node) {
      e = makeNodeLink(ep.linkPath, ep.pty.slaveName);
      // If the link cannot be made, the new pseudo-terminal is closed again so it is not left
      // open.
      if (e != qErrNone) {
        closePty(ep.pty);
        return e;
      }
      // The link target is remembered so that closePtyEndpoint removes the link only if it still
      // points there.
      ep.linkTarget = ep.pty.slaveName;
    }
    ep.fd = ep.pty.master;
    log(std::string(kindName(ep.kind)) + " ready at " + (ep.kind == Kind::Node ? ep.linkPath + " -> " : "") +
        ep.pty.slaveName);
    return qErrNone;
  }

  void closePtyEndpoint(Endpoint& ep) {
    if (ep.kind == Kind::Node && !ep.linkTarget.empty()) removeNodeLink(ep.linkPath, ep.linkTarget);
    ep.linkTarget.clear();
    closePty(ep.pty);
    ep.fd = -1;
    connectionClosed(ep);
  }

  // Ends the current connection of every transport; pseudo-terminals are replaced at once.
  void hangUpAll(bool reset) {
    for (auto& ep : endpoints) {
      // A down endpoint has nothing open to hang up.
      if (ep.down) continue;
      if (isSocket(ep.kind)) {
        closeClient(ep, reset);
        continue;
      }
      replacePty(ep);
    }
  }

  // Resets the core first, then flushes each endpoint so bytes queued before the restart still go
  // out. After that it takes TCP and node endpoints down until upAt, while serial and stream
  // endpoints keep their descriptor and only lose per-connection state.
  void doRestart(uint32_t downMs) {
    log("restart, down for " + std::to_string(downMs) + " ms");
    core.restart();
    Clock::time_point upAt = Clock::now() + std::chrono::milliseconds(downMs);
    for (auto& ep : endpoints) {
      flushOut(ep);
      switch (ep.kind) {
        case Kind::Tcp:
          closeClient(ep, false);
          // Closing the listener refuses new clients while the module is down.
          if (ep.listenFd >= 0) close(ep.listenFd);
          ep.listenFd = -1;
          ep.down = true;
          ep.upAt = upAt;
          break;
        case Kind::Node:
          if (!ep.down) closePtyEndpoint(ep);
          ep.down = true;
          ep.upAt = upAt;
          break;
        case Kind::Serial:  // a serial line stays; the module on it starts over
          connectionClosed(ep);
          break;
        case Kind::Stream:  // so does a given stream
          connectionClosed(ep);
          // A stream socket that is still open counts as a connected peer again, so heartbeats
          // resume on it.
          ep.peerSeen = ep.fd >= 0;
          break;
      }
    }
    // The callback runs after the flushes above.
    if (config.onRestart) config.onRestart(downMs);  // after what was sent before the restart
  }

  void bringUp(Endpoint& ep) {
    qErr e = qErrNone;
    if (ep.kind == Kind::Tcp) {
      uint16_t port = 0;
      // The listener reopens on ep.port, the port it had before; the port reported back here is
      // not kept.
      e = openTcpListener(transports.tcpBind, ep.port, ep.listenFd, port);
    } else {
      e = openPtyEndpoint(ep);
    }
    if (e == qErrNone) {
      ep.down = false;
    } else {
      // A failed reopen is tried again 100 ms later through runDue.
      ep.upAt = Clock::now() + std::chrono::milliseconds(100);
    }
  }

  void peerConnected(Endpoint& ep) {
    ep.peerSeen = true;
    ++core.counters().connections;
    if (garbageOnConnect > 0) {
      std::vector<uint8_t> g(garbageOnConnect);
      // Each garbage byte is drawn from the seeded generator.
      for (auto& b : g) b = uint8_t(rng());
      appendOut(ep, g);
    }
    if (oddOnConnect) sendOdd(ep);
  }

  void sendOdd(Endpoint& ep) {
    Packet p;
    // Setting the low bit gives an odd address: address 6 becomes 7.
    p.address = uint8_t(core.state().address | 1);
    sendPacketBytes(ep, wireBytes(p));
  }

  void acceptClient(Endpoint& ep) {
    int c = accept4(ep.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) return;
    // A new client replaces the old one, whose queued packets are then voided by its generation
    // change.
    if (ep.fd >= 0) closeClient(ep, false);  // a new connection replaces the old one
    int one = 1;
    // TCP_NODELAY sends each small packet at once instead of holding it back.
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ep.fd = c;
    log("tcp client connected");
    peerConnected(ep);
  }

  void readFrom(Endpoint& ep) {
    uint8_t buf[512];
    ssize_t n = isSocket(ep.kind) ? recv(ep.fd, buf, sizeof buf, 0) : read(ep.fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // 0 means the peer closed, and any other negative value is an error.
    if (n <= 0) {
      if (isSocket(ep.kind))
        closeClient(ep, false);
      else
        replacePty(ep);  // not expected while the slave is held open
      return;
    }
    // On a pseudo-terminal, the first bytes that arrive are what marks a peer as connected.
    if (!ep.peerSeen) peerConnected(ep);
    auto sink = [&](const Packet& p) {
      logBytes(ep, "<", wireBytes(p));
      // Route control with data 0 stops heartbeats on this endpoint, and any other value resumes
      // them.
      if (p.address == kRouteAddress && p.data.size() == 1) ep.routeOff = p.data[0] == 0;
      core.receive(ep.id, p, *this);
    };
    // Only the parser used by this endpoint advances, so the difference is the new framing errors.
    uint64_t before = ep.raw.errors() + ep.frames.badFrames();
    if (ep.kind == Kind::Serial)
      ep.frames.feed(buf, size_t(n), sink);
    else
      ep.raw.feed(buf, size_t(n), sink);
    core.counters().framingErrors += ep.raw.errors() + ep.frames.badFrames() - before;
  }

  void answerDiscovery() {
    // At most 16 datagrams are read per wake-up, so the other descriptors are not kept waiting.
    for (int i = 0; i < 16; ++i) {
      uint8_t req[64];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(discoveryFd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return;
      // Only 16-byte requests whose first byte is 0x01 are answered.
      if (n != 16 || req[0] != 0x01) continue;
      const ModuleState& s = core.state();
      uint16_t port = 0;
      bool restarting = false;  // a restarting module answers nobody
      // The answer carries the TCP endpoint's port, or 0 without one, and none is sent while that
      // endpoint is down.
      for (auto& ep : endpoints)
        if (ep.kind == Kind::Tcp) {
          port = ep.port;
          restarting = ep.down;
        }
      if (restarting) continue;
      // Both multi-byte fields are little-endian: port 0x1234 puts 0x34 in a[2] and 0x12 in a[3],
      // and the serial number fills a[4] to a[7]. The other bytes stay 0.
      uint8_t a[16] = {};
      a[1] = s.address;
      a[2] = uint8_t(port);
      a[3] = uint8_t(port >> 8);
      for (int k = 0; k < 4; ++k) a[4 + k] = uint8_t(s.serialNumber >> (8 * k));
      a[12] = s.model;
      // The answer goes to the sender's address but on the fixed answer port, not the port it came
      // from.
      from.sin_port = htons(kDiscoveryAnswerPort);
      if (sendto(discoveryFd, a, sizeof a, 0, reinterpret_cast<sockaddr*>(&from), sizeof from) == sizeof a)
        ++core.counters().discoveryAnswers;
      char ip[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
      log(std::string("discovery answer to ") + ip);
    }
  }

  // Queues the next samples of a burst while the connection keeps up.
  void pumpBurst(Endpoint& ep) {
    // New samples are queued only once the buffer has drained, which paces the burst to the
    // reader.
    if (ep.burstLeft == 0 || ep.fd < 0 || ep.down || !ep.out.empty()) return;
    // A silent module cancels the rest of its burst.
    if (silent) {
      ep.burstLeft = 0;
      return;
    }
    while (ep.burstLeft > 0 && ep.out.size() < kBurstChunk) {
      --ep.burstLeft;
      // Sample values run 0, 1, 2 and so on, each counted by the core.
      sendPacketBytes(ep, wireBytes(core.streamSample(kBurstCommand, kBurstOption, 0, ep.burstNext++)));
    }
  }

  // One heartbeat 00 v; a silent module sends none, so none is counted or expected back.
  void beat(Endpoint& ep, uint8_t v) {
    // A heartbeat is not a reply, so reply delay and drops do not touch it.
    if (ep.fd >= 0 && !silent) send(ep.id, core.heartbeat(ep.id, v), false);
  }

  // ---- timers ----

  void runDue(Clock::time_point now) {
    // The interval is read from the working settings each pass, so a change takes effect on the
    // next pass.
    const uint32_t interval = core.state().current.heartbeatMs;
    for (auto& ep : endpoints) {
      if (ep.down && now >= ep.upAt) bringUp(ep);
      // Clearing the schedule here means that, once beats resume, the first one waits a full
      // interval.
      if (ep.down || ep.fd < 0 || !ep.peerSeen || ep.routeOff || interval == 0) {
        ep.nextHeartbeat = {};
        continue;
      }
      auto step = std::chrono::milliseconds(interval);
      // A shorter interval pulls in a beat scheduled under a longer one: a beat due in 5000 ms
      // becomes due in 1000 ms when the interval drops to 1000.
      if (ep.nextHeartbeat == Clock::time_point{} || ep.nextHeartbeat > now + step) ep.nextHeartbeat = now + step;
      if (now >= ep.nextHeartbeat) {
        beat(ep, ep.nextBeat);
        ep.nextBeat ^= 1;
        // The next beat keeps to the interval's grid but is never scheduled in the past.
        ep.nextHeartbeat = std::max(ep.nextHeartbeat + step, now + std::chrono::milliseconds(1));
      }
    }
    // The clock is read again because the heartbeats and bring-ups above take time.
    now = Clock::now();
    while (!queue.empty() && queue.front().due <= now) {
      Timed t = std::move(queue.front());
      queue.pop_front();
      if (t.what == What::Restart) {
        doRestart(t.downMs);
        continue;
      }
      Endpoint* ep = endpoint(t.ep);
      // Entries for a connection that closed, or for one with no descriptor, are discarded.
      if (!ep || ep->generation != t.generation || ep->fd < 0) continue;
      if (t.what == What::Bytes) {
        // A module made silent after the packet was queued still sends nothing.
        if (!silent) sendPacketBytes(*ep, t.wire);
        continue;
      }
      // Flushing first lets the reply queued just before a close leave before the hang-up.
      flushOut(*ep);
      if (isSocket(ep->kind))
        closeClient(*ep, t.what == What::Reset);
      else
        replacePty(*ep);
    }
  }

  // Hangs up a pseudo-terminal and makes a new one (the node link follows it).
  void replacePty(Endpoint& ep) {
    closePtyEndpoint(ep);
    // If a new pseudo-terminal cannot be made, the endpoint is down and bringUp retries after 100
    // ms.
    if (openPtyEndpoint(ep) != qErrNone) {
      ep.down = true;
      ep.upAt = Clock::now() + std::chrono::milliseconds(100);
    }
  }

  int pollTimeout(Clock::time_point now) const {
    // The worker wakes at least once a second even with nothing scheduled.
    Clock::time_point next = now + std::chrono::milliseconds(1000);
    if (!queue.empty()) next = std::min(next, queue.front().due);
    for (auto& ep : endpoints) {
      if (ep.down) next = std::min(next, ep.upAt);
      if (ep.nextHeartbeat != Clock::time_point{}) next = std::min(next, ep.nextHeartbeat);
    }
    for (auto& ep : endpoints)
      if (ep.burstLeft > 0 && ep.fd >= 0 && ep.out.empty()) return 0;  // room for more of a burst
    if (next <= now) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    // Adding 1 covers the truncated fraction: 2.7 ms truncates to 2 and is returned as 3, so poll
    // does not wake just before the due time.
    return int(ms) + 1;
  }

  // ---- worker ----

  void run() {
    std::vector<pollfd> fds;
    // owners runs parallel to fds, one entry for each.
    std::vector<std::pair<int, int>> owners;  // (endpoint id or -1, 0 listen / 1 connection / 2 wake / 3 discovery)
    std::unique_lock<std::mutex> lk(mu);
    while (!stopping) {
      fds.clear();
      owners.clear();
      fds.push_back({wakeFd, POLLIN, 0});
      owners.push_back({-1, 2});
      if (discoveryFd >= 0) {
        fds.push_back({discoveryFd, POLLIN, 0});
        owners.push_back({-1, 3});
      }
      for (auto& ep : endpoints) {
        if (ep.listenFd >= 0) {
          fds.push_back({ep.listenFd, POLLIN, 0});
          owners.push_back({ep.id, 0});
        }
        if (ep.fd >= 0) {
          fds.push_back({ep.fd, short(POLLIN | (ep.out.empty() ? 0 : POLLOUT)), 0});
          owners.push_back({ep.id, 1});
        }
      }
      int timeout = pollTimeout(Clock::now());
      // The mutex is released only during poll, so public calls can take it then.
      lk.unlock();
      int r = poll(fds.data(), fds.size(), timeout);
      lk.lock();
      // A poll error other than an interrupted call ends the worker.
      if (r < 0 && errno != EINTR) break;
      for (size_t i = 0; r > 0 && i < fds.size(); ++i) {
        short rev = fds[i].revents;
        if (!rev) continue;
        auto [id, role] = owners[i];
        if (role == 2) {
          uint64_t v;
          ssize_t n = read(wakeFd, &v, sizeof v);
          (void)n;
          continue;
        }
        if (role == 3) {
          answerDiscovery();
          continue;
        }
        Endpoint* ep = endpoint(id);
        if (!ep) continue;
        if (role == 0) {
          acceptClient(*ep);
          continue;
        }
        if (ep->fd != fds[i].fd) continue;  // replaced while handling an earlier event
        if (rev & POLLOUT) flushOut(*ep);
        // Hang-up and error events go to readFrom, whose failing read closes or replaces the
        // connection.
        if (ep->fd >= 0 && (rev & (POLLIN | POLLHUP | POLLERR))) readFrom(*ep);
      }
      std::vector<std::function<void()>> todo;
      // Swapping the list out leaves closures posted while these run for the next pass.
      todo.swap(actions);
      for (auto& a : todo) a();
      // post waits until this count reaches its own sequence number.
      actionsDone += todo.size();
      runDue(Clock::now());
      for (auto& ep : endpoints) {
        pumpBurst(ep);
        flushOut(ep);
      }
      // Each pass wakes both post and waitFor callers so they can check their conditions.
      cv.notify_all();
    }
    running = false;
    cv.notify_all();
  }

  // Runs fn on the worker and waits for it; false when the worker is not running.
  bool post(std::function<void()> fn) {
    std::unique_lock<std::mutex> lk(mu);
    if (!running) return false;
    actions.push_back(std::move(fn));
    uint64_t mine = ++actionsPosted;
    wake();
    // Returns false on timeout or if the worker stopped before running the closure.
    return cv.wait_for(lk, std::chrono::milliseconds(kActionWaitMs),
                       [&] { return actionsDone >= mine || !running; }) &&
           actionsDone >= mine;
  }

  void closeAll() {
    for (auto& ep : endpoints) {
      if (isSocket(ep.kind)) {
        closeClient(ep, false);
        if (ep.listenFd >= 0) close(ep.listenFd);
        ep.listenFd = -1;
      } else {
        closePtyEndpoint(ep);
      }
    }
    endpoints.clear();
    if (discoveryFd >= 0) close(discoveryFd);
    discoveryFd = -1;
    if (wakeFd >= 0) close(wakeFd);
    wakeFd = -1;
    // Queued packets and closures that have not run are discarded.
    queue.clear();
    actions.clear();
  }
};

ModuleSim::ModuleSim(ModuleConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

ModuleSim::~ModuleSim() { stop(); }

// Validates the configuration, then opens the transports in order and, on any failure, closes
// everything opened so far. The given stream socket is taken over on every path: it is closed if
// start fails.
qErr ModuleSim::start(const Transports& t) {
  Impl& m = *impl_;
  std::unique_lock<std::mutex> lk(m.mu);
  auto dropStream = [&t] {
    if (t.streamFd >= 0) close(t.streamFd);
  };
  // A second start is refused while a worker exists.
  if (m.running || m.worker.joinable()) {
    dropStream();
    return qErrBusy;
  }
  const ModuleConfig& c = m.config;
  bool badBus = false;
  for (size_t i = 0; i < c.bus.size(); ++i) {
    const BusModule& b = c.bus[i];
    // Bus modules need a nonzero even address, distinct from the module and from one another, and
    // a nonzero serial number.
    badBus = badBus || b.address == 0 || (b.address & 1) || b.address == c.address || b.serialNumber == 0;
    for (size_t j = 0; j < i; ++j) badBus = badBus || c.bus[j].address == b.address;
  }
  if (c.address == 0 || (c.address & 1) || c.serialNumber == 0 || badBus) {
    dropStream();
    return qErrParam;
  }
  if (!t.tcp && !t.serialPty && !t.node && t.streamFd < 0) return qErrParam;
  m.transports = t;
  m.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m.wakeFd < 0) {
    dropStream();
    return qErrResource;
  }
  qErr e = qErrNone;
  int nextId = 1;
  if (t.tcp) {
    Endpoint ep;
    ep.id = nextId++;
    ep.kind = Kind::Tcp;
    e = openTcpListener(t.tcpBind, t.tcpPort, ep.listenFd, ep.port);
    if (e == qErrNone) m.log("tcp listening on " + t.tcpBind + ":" + std::to_string(ep.port));
    // The endpoint is kept even when the listener failed, so that closeAll cleans it up.
    m.endpoints.push_back(std::move(ep));
  }
  if (e == qErrNone && t.serialPty) {
    Endpoint ep;
    ep.id = nextId++;
    ep.kind = Kind::Serial;
    e = m.openPtyEndpoint(ep);
    m.endpoints.push_back(std::move(ep));
  }
  if (e == qErrNone && t.node) {
    Endpoint ep;
    ep.id = nextId++;
    ep.kind = Kind::Node;
    char name[32];
    // The serial number gives eight hex digits: 0x1234 names the link /corvantis.00001234.
    std::snprintf(name, sizeof name, "/corvantis.%08X", c.serialNumber);
    ep.linkPath = t.nodeDir + name;
    e = m.openPtyEndpoint(ep);
    m.endpoints.push_back(std::move(ep));
  }
  if (e == qErrNone && t.discovery) {
    m.discoveryFd = openDiscoverySocket(t.discoveryInterface);
    if (m.discoveryFd < 0) e = qErrConnection;
  }
  if (e == qErrNone && t.streamFd >= 0) {
    Endpoint ep;
    ep.id = nextId++;
    ep.kind = Kind::Stream;
    ep.fd = t.streamFd;
    if (!setNonBlocking(ep.fd)) e = qErrParam;
    m.endpoints.push_back(std::move(ep));
    // A given stream counts as connected from the start, so connect faults and heartbeats apply at
    // once.
    if (e == qErrNone) m.peerConnected(m.endpoints.back());
  } else {
    // Closes the stream if an earlier step failed; with no stream there is nothing to close.
    dropStream();
  }
  if (e != qErrNone) {
    m.closeAll();
    return e;
  }
  // Uptime counts from start rather than from construction.
  m.core.state().bootTime = Clock::now();
  m.stopping = false;
  m.running = true;
  // The worker blocks on mu until start returns and releases it.
  m.worker = std::thread([&m] { m.run(); });
  return qErrNone;
}

void ModuleSim::stop() {
  Impl& m = *impl_;
  {
    std::lock_guard<std::mutex> lk(m.mu);
    m.stopping = true;
    // The wake makes a blocked poll return so the worker sees stopping.
    m.wake();
  }
  // join happens without the lock because the worker needs mu to finish its pass.
  if (m.worker.joinable()) m.worker.join();
  std::lock_guard<std::mutex> lk(m.mu);
  m.running = false;
  // Descriptors are closed only after the worker has gone.
  m.closeAll();
}

bool ModuleSim::running() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->running;
}

uint16_t ModuleSim::tcpPort() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  for (auto& ep : impl_->endpoints)
    if (ep.kind == Kind::Tcp) return ep.port;
  return 0;
}

std::string ModuleSim::ptyName() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  for (auto& ep : impl_->endpoints)
    if (ep.kind == Kind::Serial) return ep.pty.slaveName;
  return {};
}

std::string ModuleSim::nodePath() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  for (auto& ep : impl_->endpoints)
    if (ep.kind == Kind::Node) return ep.linkPath;
  return {};
}

std::string ModuleSim::nodeTarget() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  for (auto& ep : impl_->endpoints)
    if (ep.kind == Kind::Node) return ep.linkTarget;
  return {};
}

void ModuleSim::closeConnection() {
  // Does nothing when the worker is not running, and otherwise waits at most kActionWaitMs.
  impl_->post([this] { impl_->hangUpAll(false); });
}

void ModuleSim::resetConnection() {
  impl_->post([this] { impl_->hangUpAll(true); });
}

void ModuleSim::sendGarbage(const std::vector<uint8_t>& bytes) {
  impl_->post([this, bytes] {
    // appendOut skips endpoints with no open descriptor.
    for (auto& ep : impl_->endpoints) impl_->appendOut(ep, bytes);
  });
}

void ModuleSim::sendOddAddress() {
  impl_->post([this] {
    for (auto& ep : impl_->endpoints)
      if (ep.fd >= 0) impl_->sendOdd(ep);
  });
}

void ModuleSim::setReplyDelay(uint32_t ms) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // The delay applies to replies queued after this; those already queued keep their due time.
  impl_->replyDelayMs = ms;
}

void ModuleSim::dropReplies(uint32_t n) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // Replaces any count still remaining; each dropped reply lowers it.
  impl_->dropNext = n;
}

void ModuleSim::setSilent(bool silent) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->silent = silent;
}

void ModuleSim::setCloseAfter(uint32_t replies, bool reset) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->closeAfter = replies;
  impl_->closeAfterReset = reset;
}

void ModuleSim::setConnectFaults(uint32_t garbageBytes, bool oddAddress) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->garbageOnConnect = garbageBytes;
  impl_->oddOnConnect = oddAddress;
}

void ModuleSim::restart(uint32_t downMs) {
  // Posted directly, so unlike a restart asked for by a handler it has no reply delay.
  impl_->post([this, downMs] { impl_->doRestart(downMs); });
}

void ModuleSim::setHeartbeatInterval(uint32_t ms) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->core.state().current.heartbeatMs = ms;
  // The wake applies a new interval now rather than at the next timeout of up to a second.
  impl_->wake();
}

void ModuleSim::sendHeartbeat(uint8_t v) {
  impl_->post([this, v] {
    for (auto& ep : impl_->endpoints) impl_->beat(ep, v);
  });
}

void ModuleSim::streamBurst(uint32_t count) {
  impl_->post([this, count] {
    for (auto& ep : impl_->endpoints) {
      // Only open connections get the burst, and the sample value restarts at 0.
      ep.burstLeft = ep.fd >= 0 ? count : 0;
      ep.burstNext = 0;
    }
  });
}

bool ModuleSim::withCore(const std::function<void(ModuleCore&)>& fn) {
  // fn runs on the worker with mu held, between polls.
  return impl_->post([this, &fn] { fn(impl_->core); });
}

void ModuleSim::sendUnsolicited(const Packet& p) {
  impl_->post([this, p] {
    for (auto& ep : impl_->endpoints)
      if (ep.fd >= 0) impl_->send(ep.id, p, false);
  });
}

Counters ModuleSim::counters() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // Returns a copy taken under the lock.
  return impl_->core.counters();
}

ModuleState ModuleSim::state() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->core.state();
}

bool ModuleSim::waitFor(const std::function<bool(const Counters&)>& pred, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> lk(impl_->mu);
  // pred is checked under mu each time the worker finishes a pass.
  return impl_->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return pred(impl_->core.counters()); });
}

}  // namespace modsim
