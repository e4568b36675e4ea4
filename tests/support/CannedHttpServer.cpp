/*
 * Serves a loopback listener on a kernel-chosen port from one background thread that accepts
 * connections one at a time. For each connection Serve reads the request head, records its first
 * line and picks the answer under the mutex, Send writes it out, and Run then closes the socket.
 * Setup calls from the test thread and the request log share that mutex, while stop_ and a write
 * to the eventfd let the destructor wake any poll in Run, Serve or Idle so the thread can be
 * joined. Because connections are served one after another, a slow or held answer delays the next
 * client.
 */
#include "support/CannedHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace {
// Unknown codes still give a well-formed status line, such as "HTTP/1.1 418 Status".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}
}  // namespace

CannedHttpServer::CannedHttpServer() {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads it back into port_.
  addr.sin_port = 0;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listenFd_, 16) != 0) {
    close(listenFd_);
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof(addr);
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  // Sets the default before the thread starts, so the first request already gets 200 "ok".
  Reply(200, "ok\n");
  thread_ = std::thread([this] { Run(); });
}

CannedHttpServer::~CannedHttpServer() {
  // stop_ is set before the wake-up write, so whichever loop notices either one stops; the eventfd
  // is never read, so it stays readable and interrupts every later poll too.
  stop_ = true;
  uint64_t one = 1;
  if (write(wakeFd_, &one, sizeof(one)) < 0) {
  }
  // Join before closing the descriptors, since the thread still polls both.
  thread_.join();
  close(listenFd_);
  close(wakeFd_);
}

std::string CannedHttpServer::url(const char* path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void CannedHttpServer::Reply(int status, const std::string& body, const std::string& extraHeaders) {
  // Reply(404, "x") gives "HTTP/1.1 404 Not Found" with Content-Length 1; extraHeaders must carry
  // their own CRLF, since they go straight before the blank line.
  std::string bytes = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" +
                      "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
  ReplyRaw(bytes, false);
}

void CannedHttpServer::ReplyRaw(const std::string& bytes, bool holdOpen) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Resetting to a fresh Answer clears fillBytes and trickleMs, so a plain reply drops earlier
  // streaming settings of the default.
  default_ = Answer();
  default_.bytes = bytes;
  default_.holdOpen = holdOpen;
}

void CannedHttpServer::AnswerFor(const std::string& part, const Answer& answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Rules only accumulate; Serve scans them from the back so the latest match wins.
  rules_.emplace_back(part, answer);
}

std::string CannedHttpServer::OpenEndedHead() {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
}

std::string CannedHttpServer::Ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::vector<std::string> CannedHttpServer::RequestLines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::string CannedHttpServer::LastTarget() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (requests_.empty()) return "";
  const std::string& line = requests_.back();
  const size_t a = line.find(' ');
  const size_t b = line.rfind(' ');
  // A line with fewer than two spaces yields empty; "GET /a?b HTTP/1.1" gives "/a?b".
  if (a == std::string::npos || b <= a) return "";
  return line.substr(a + 1, b - a - 1);
}

void CannedHttpServer::Run() {
  while (!stop_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // The one-second timeout makes the loop recheck stop_ even without a wake-up.
    if (poll(fds, 2, 1000) <= 0) continue;
    // Checked before accept, so a pending connection is abandoned once shutdown has begun.
    if (fds[1].revents) break;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Serve(fd);
    close(fd);
  }
}

void CannedHttpServer::Serve(int fd) {
  // Read the request head (bounded in size and time).
  std::string head;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Stops at the blank line that ends the head or after 64 KiB; any request body is left unread.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // A deadline, wake-up, poll error or closing peer ends the connection without an answer, and
    // the request is not recorded.
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0 || fds[1].revents) return;
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) return;
    head.append(buffer, static_cast<size_t>(n));
  }
  Answer answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // If the size cap cut the head off before any CRLF, find gives npos and the whole head is
    // recorded as the line.
    const std::string line = head.substr(0, head.find("\r\n"));
    requests_.push_back(line);
    answer = default_;
    for (auto rule = rules_.rbegin(); rule != rules_.rend(); ++rule) {
      // Matches anywhere in the request line, method and version included, not only in the target.
      if (line.find(rule->first) != std::string::npos) {
        answer = rule->second;
        break;
      }
    }
  }
  Send(fd, answer);
}

void CannedHttpServer::Send(int fd, const Answer& answer) {
  auto put = [&](const char* data, size_t size) {
    size_t sent = 0;
    while (sent < size) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
      // would kill the test process.
      ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  };
  if (!put(answer.bytes.data(), answer.bytes.size())) return;
  const std::string filler(64 * 1024, 'A');
  // Filler goes out in 64 KiB chunks: fillBytes 100000 sends 65536 then 34464, with stop_ checked
  // between chunks.
  for (uint64_t left = answer.fillBytes; left > 0 && !stop_;) {
    const size_t n = left < filler.size() ? static_cast<size_t>(left) : filler.size();
    if (!put(filler.data(), n)) return;
    left -= n;
  }
  if (answer.trickleMs > 0) {
    // Trickling stops after kTrickleLimitSeconds even if the peer keeps reading.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kTrickleLimitSeconds);
    while (std::chrono::steady_clock::now() < end) {
      if (!Idle(fd, answer.trickleMs) || !put("A", 1)) return;
    }
  }
  if (answer.holdOpen) {
    // Stay silent until the server is destroyed (or the peer goes away).
    for (int i = 0; i < 600 && Idle(fd, 1000); ++i) {
    }
  }
}

bool CannedHttpServer::Idle(int fd, int ms) {
  if (stop_) return false;
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  // Incoming data is read and discarded so a readable socket doesn't make every later poll return
  // at once; only a read of 0 or an error counts as the peer leaving.
  if (poll(fds, 2, ms) > 0) {
    if (fds[1].revents) return false;
    char buffer[256];
    if (read(fd, buffer, sizeof(buffer)) <= 0) return false;
  }
  return true;
}
