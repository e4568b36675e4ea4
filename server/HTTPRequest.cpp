/*
 * Performs one HTTP GET with libcurl and returns it as an HTTPResponse, keeping the body under a
 * byte cap and the transfer under a deadline. GET points rcv_data and progress at a Transfer on
 * its stack. rcv_data appends each chunk, and progress ends the transfer once the deadline for its
 * kind and size has passed. A callback that stops the transfer records why in Transfer; GET then
 * throws that reason, or a limit libcurl hit itself, as HTTPRequestAbandoned, and any other
 * libcurl error as std::runtime_error.
 */
#include "server/HTTPRequest.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>

#include "base/Log.h"
#include "base/NumberText.h"

namespace {

using Clock = std::chrono::steady_clock;

// State shared with the callbacks of one transfer. A callback that gives the transfer up
// leaves the reason here; no exception leaves a callback.
struct Transfer {
  Transfer(CURL* c, HTTPResponse* r, HTTPRequest::Kind k, const HTTPRequest::TransferProgress& p)
      : curl(c), response(r), kind(k), onProgress(p), maxBytes(HTTPRequest::MaxResponseBytes()) {}
  CURL* curl;
  HTTPResponse* response;
  HTTPRequest::Kind kind;
  // Refers to the caller's callback, so a Transfer must not outlive the GET call that made it.
  const HTTPRequest::TransferProgress& onProgress;
  Clock::time_point start = Clock::now();
  // Read once per transfer, so a change of UPDATER_SERVER_MAX_BYTES mid-download does not move its
  // cap.
  uint64_t maxBytes;
  uint64_t received = 0;
  int64_t announced = -1;
  std::string abandoned;

  long elapsed_ms() const {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  }
  long deadline_seconds() const { return HTTPRequest::DeadlineSeconds(kind, announced, received); }
};

std::string deadline_text(long seconds) {
  return "no complete answer from the update server within " + std::to_string(seconds) + " s";
}

std::string size_text(uint64_t maxBytes) {
  return "the update server's answer exceeds the limit of " + std::to_string(maxBytes) + " bytes";
}

// Keeps the reason of a callback's failure; never throws.
void abandon(Transfer* t, const char* reason) noexcept {
  try {
    // Keeps the first reason only, so a later failure cannot hide what stopped the transfer.
    if (t->abandoned.empty()) t->abandoned = reason;
  } catch (...) {
  }
}

size_t rcv_data(char* data, size_t size, size_t count, void* userdata) noexcept {
  Transfer* t = static_cast<Transfer*>(userdata);
  try {
    HTTPResponse* response = t->response;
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
    // The announced length may be missing or wrong: count what really arrives.
    if (total > t->maxBytes - t->received) {
      t->abandoned = size_text(t->maxBytes);
      return 0;
    }
    if (t->received == 0) {
      // An announced body within the cap gets its room at once instead of growing by copies.
      curl_off_t length = -1;
      if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
          static_cast<uint64_t>(length) <= t->maxBytes) {
        response->reserve(static_cast<size_t>(length));
      }
    }
    response->process(data, total);
    t->received += total;
    Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(total));
    return total;
  } catch (const std::bad_alloc&) {
    abandon(t, "not enough memory for the update server's answer");
  } catch (...) {
    abandon(t, "the update server's answer could not be kept");
  }
  return 0;  // anything but the chunk's size fails the transfer
}

int progress(void* userdata, curl_off_t dltotal, curl_off_t, curl_off_t, curl_off_t) noexcept {
  Transfer* t = static_cast<Transfer*>(userdata);
  try {
    // libcurl passes 0 while the size is unknown, so only a positive total replaces the last one
    // seen.
    if (dltotal > 0) t->announced = static_cast<int64_t>(dltotal);
    if (t->onProgress) t->onProgress(t->received);
    // Recomputed on every call because growing announced or received sizes raise an image's
    // deadline; returning 1 makes libcurl abort the transfer.
    const long deadline = t->deadline_seconds();
    if (t->elapsed_ms() >= deadline * 1000L) {
      t->abandoned = deadline_text(deadline);
      return 1;
    }
    return 0;
  } catch (...) {
    abandon(t, "the update server's answer could not be kept");
  }
  return 1;
}

// Seconds of transfer below one byte per second after which a request is abandoned.
long stall_seconds() { return static_cast<long>(EnvNumber("UPDATER_STALL_SECONDS", 1, 3600, HTTPRequest::kStallSeconds, DEBUG_ServerComm)); }

void global_init() {
  static std::once_flag once;
  // curl_global_init is not thread-safe, so it runs once for all threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

}  // namespace

// An environment value from 1 to kMaxDeadlineOverride wins for both kinds, and the default 0 means
// there is none. An image's size is the larger of the received and announced sizes, capped at
// kMaxResponseBytes. Each started kImageMinBytesPerSecond then adds a second, so one byte past a
// multiple costs a whole second more.
long HTTPRequest::DeadlineSeconds(Kind kind, int64_t announcedBytes, uint64_t receivedBytes) {
  const long override =
      static_cast<long>(EnvNumber("UPDATER_SERVER_DEADLINE_SECONDS", 1, static_cast<uint64_t>(kMaxDeadlineOverride), 0,
                                      DEBUG_ServerComm));
  if (override > 0) return override;
  if (kind == Kind::Query) return kQueryDeadlineSeconds;
  uint64_t size = receivedBytes;
  if (announcedBytes > 0 && static_cast<uint64_t>(announcedBytes) > size) size = static_cast<uint64_t>(announcedBytes);
  if (size > kMaxResponseBytes) size = kMaxResponseBytes;
  return kImageBaseSeconds + static_cast<long>((size + kImageMinBytesPerSecond - 1) / kImageMinBytesPerSecond);
}

uint64_t HTTPRequest::MaxResponseBytes() {
  return EnvNumber("UPDATER_SERVER_MAX_BYTES", 1, kMaxResponseBytes, kMaxResponseBytes, DEBUG_ServerComm);
}

// Appends the parameters unescaped, in key order, each followed by '&': "u" with {a: 1, b: 2}
// becomes "u?a=1&b=2&".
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

HTTPResponse HTTPRequest::GET(const char* url, std::map<std::string, std::string>& parameters, Kind kind,
                              const TransferProgress& onProgress) {
  global_init();
  std::unique_ptr<CURL, CurlCleanup> handle(curl_easy_init());
  if (!handle) throw std::runtime_error("Could not create curl instance");
  CURL* curl = handle.get();

  // full refers into response, which lives until GET returns, so the URL handed to libcurl stays
  // valid through perform.
  HTTPResponse response(BuildURL(url, parameters));
  const std::string& full = response.get_request();
  Transfer transfer(curl, &response, kind, onProgress);
  // libcurl's own time limit backs up the progress callback, which libcurl calls at least
  // once a second: the longest this kind may take, and a little more, so that the callback
  // normally ends the transfer and names the reason.
  const long longest = DeadlineSeconds(kind, -1, kMaxResponseBytes) + kDeadlineBackstopSeconds;

  CURLcode rc = CURLE_OK;
  // Keeps the first error; later options are still set, but any failure stops curl_easy_perform
  // from running.
  auto step = [&rc](CURLcode r) {
    if (rc == CURLE_OK) rc = r;
  };
  step(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, rcv_data));
  step(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer));
  step(curl_easy_setopt(curl, CURLOPT_URL, full.c_str()));
  step(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
  step(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
  step(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYSTATUS, 0L));
  const char* caBundle = getenv("CURL_CA_BUNDLE");
  if (caBundle != nullptr && *caBundle != '\0') step(curl_easy_setopt(curl, CURLOPT_CAINFO, caBundle));
  // Requests run on worker threads: time-outs must not rely on signals.
  step(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
  step(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds));
  // A rate under 1 byte per second that lasts stall_seconds() makes libcurl end the transfer with
  // a time-out.
  step(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L));
  step(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall_seconds()));
  step(curl_easy_setopt(curl, CURLOPT_TIMEOUT, longest));
  step(curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.maxBytes)));
  step(curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress));
  step(curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer));
  // libcurl leaves progress calls off by default; without this the deadline check in progress
  // would never run.
  step(curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L));

  Log::log(DEBUG_ServerComm, "GET(%s)\n", full.c_str());
  if (rc == CURLE_OK) rc = curl_easy_perform(curl);

  long status = 0;
  step(curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status));
  response.set_status(status);
  handle.reset();

  // A callback's reason comes first; the limit checks below only apply when no callback gave one.
  if (!transfer.abandoned.empty()) throw HTTPRequestAbandoned(transfer.abandoned);
  // libcurl can stop the transfer this way itself, for example when the announced size is already
  // over the cap.
  if (rc == CURLE_FILESIZE_EXCEEDED) throw HTTPRequestAbandoned(size_text(transfer.maxBytes));
  // Connect and stall time-outs give the same code; only one that comes after the deadline is
  // reported as the deadline, and the rest fall through to libcurl's message.
  if (rc == CURLE_OPERATION_TIMEDOUT && transfer.elapsed_ms() >= transfer.deadline_seconds() * 1000L) {
    throw HTTPRequestAbandoned(deadline_text(transfer.deadline_seconds()));
  }
  if (rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));
  return response;
}
