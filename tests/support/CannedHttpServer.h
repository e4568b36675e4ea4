// A one-thread HTTP peer on 127.0.0.1 that answers requests with canned bytes (the same for
// every request, or chosen by a part of the target) and records the request lines, so tests
// see exactly what a client put on the wire. It can also feed an answer slowly or at length.
#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class CannedHttpServer {
 public:
  CannedHttpServer();
  ~CannedHttpServer();
  CannedHttpServer(const CannedHttpServer&) = delete;
  CannedHttpServer& operator=(const CannedHttpServer&) = delete;

  int port() const { return port_; }
  std::string url(const char* path = "/cgi/u") const;

  // Answers with this status line code and body (Content-Length set, connection closed).
  void Reply(int status, const std::string& body, const std::string& extraHeaders = "");
  // Sends these bytes and then, when holdOpen, keeps the connection open without sending
  // more until the server is destroyed: a stalled peer.
  void ReplyRaw(const std::string& bytes, bool holdOpen);

  // How one answer goes out: `bytes`, then `fillBytes` filler bytes ('A') as fast as the peer
  // takes them, then, with trickleMs > 0, one filler byte every trickleMs until the peer
  // leaves or the server is destroyed (at most kTrickleLimitSeconds), then silence for as
  // long when holdOpen.
  struct Answer {
    std::string bytes;
    uint64_t fillBytes = 0;
    int trickleMs = 0;
    bool holdOpen = false;
  };
  static constexpr int kTrickleLimitSeconds = 120;

  // Requests whose target contains `part` get this answer instead of the default one (the
  // latest matching rule wins).
  void AnswerFor(const std::string& part, const Answer& answer);
  // The head of a 200 answer whose body runs until the connection closes (no Content-Length).
  static std::string OpenEndedHead();
  // A whole 200 answer with Content-Length.
  static std::string Ok(const std::string& body);

  // "GET /cgi/u?op=hi&rv=2& HTTP/1.1" for every request so far.
  std::vector<std::string> RequestLines() const;
  // The target (path and query) of the last request; empty when none came.
  std::string LastTarget() const;

 private:
  void Run();
  void Serve(int fd);
  void Send(int fd, const Answer& answer);
  // Waits up to ms for the wake-up or the peer's end; false when either came.
  bool Idle(int fd, int ms);

  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd: written once to stop the thread
  int port_ = 0;
  mutable std::mutex mutex_;
  Answer default_;
  std::vector<std::pair<std::string, Answer>> rules_;
  std::vector<std::string> requests_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
