// Result of one update-server request: the URL asked for, the status and the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class HTTPResponse {
 public:
  explicit HTTPResponse(std::string request);

  const std::string& get_request() const { return request_; }
  long get_status() const { return static_cast<long>(status_); }
  void set_status(long status) { status_ = status; }

  // Appends one chunk of the body as it arrives.
  void process(const char* data, size_t length);
  // Makes room for a body of this many bytes at once.
  void reserve(size_t length) { response_.reserve(length); }

  // The body's characters, NUL-terminated and writable: parsers split it in place.
  char* get_response() { return &response_[0]; }

 private:
  std::string request_;
  int64_t status_ = 0;
  std::string response_;
};
