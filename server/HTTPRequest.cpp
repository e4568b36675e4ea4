#include "server/HTTPRequest.h"

#include <curl/curl.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "base/Log.h"

namespace {

size_t rcv_data(char* data, size_t size, size_t count, void* userdata) {
  HTTPResponse* response = static_cast<HTTPResponse*>(userdata);
  const size_t total = size * count;
  if (Log::package_bitmask & DEBUG_ServerComm) {
    // The chunk is not NUL-terminated: show at most its first 100 characters.
    char head[101];
    const size_t shown = total < 100 ? total : 100;
    memcpy(head, data, shown);
    head[shown] = '\0';
    Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.100s]\n", static_cast<int>(size),
             static_cast<int>(count), static_cast<unsigned>(reinterpret_cast<uintptr_t>(response)), head);
  }
  response->process(data, total);
  Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(total));
  return total;
}

// Seconds of transfer below one byte per second after which a request is abandoned.
long stall_seconds() {
  const char* text = getenv("UPDATER_STALL_SECONDS");
  if (text != nullptr && *text != '\0') {
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    if (*end == '\0' && value > 0 && value <= 3600) return value;
  }
  return HTTPRequest::kStallSeconds;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string HTTPRequest::BuildURL(const char* url, const std::map<std::string, std::string>& parameters) {
  std::string full(url != nullptr ? url : "");
  if (!parameters.empty()) full += "?";
  for (const auto& p : parameters) {
    full += p.first;
    full += "=";
    full += p.second;
    full += "&";
  }
  return full;
}

HTTPResponse HTTPRequest::GET(const char* url, std::map<std::string, std::string>& parameters) {
  global_init();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw std::runtime_error("Could not create curl instance");

  HTTPResponse response(BuildURL(url, parameters));
  const std::string& full = response.get_request();

  CURLcode rc = CURLE_OK;
  auto step = [&rc](CURLcode r) {
    if (rc == CURLE_OK) rc = r;
  };
  step(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, rcv_data));
  step(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response));
  step(curl_easy_setopt(curl, CURLOPT_URL, full.c_str()));
  step(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
  step(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
  step(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYSTATUS, 0L));
  const char* caBundle = getenv("CURL_CA_BUNDLE");
  if (caBundle != nullptr && *caBundle != '\0') step(curl_easy_setopt(curl, CURLOPT_CAINFO, caBundle));
  // Requests run on worker threads: time-outs must not rely on signals.
  step(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
  step(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds));
  step(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L));
  step(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall_seconds()));

  Log::log(DEBUG_ServerComm, "GET(%s)\n", full.c_str());
  if (rc == CURLE_OK) rc = curl_easy_perform(curl);

  long status = 0;
  step(curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status));
  response.set_status(status);

  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));
  return response;
}
