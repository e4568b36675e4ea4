// A one-thread HTTP peer on 127.0.0.1 that answers every request with the same canned bytes
// and records the request lines, so tests see exactly what a client put on the wire.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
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

  // "GET /cgi/u?op=hi&rv=2& HTTP/1.1" for every request so far.
  std::vector<std::string> RequestLines() const;
  // The target (path and query) of the last request; empty when none came.
  std::string LastTarget() const;

 private:
  void Run();
  void Serve(int fd);

  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd: written once to stop the thread
  int port_ = 0;
  mutable std::mutex mutex_;
  std::string reply_;
  bool holdOpen_ = false;
  std::vector<std::string> requests_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
