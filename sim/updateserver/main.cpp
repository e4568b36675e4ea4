// corvantis-update-server: answers the update-server queries from a catalog directory
// (layout in Catalog.h and the README) over HTTP, or over HTTPS with --tls-cert/--tls-key.
// Prints its base URL on standard output once it listens, and one line per request on
// standard error. Stops on SIGINT or SIGTERM.
#include <getopt.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Catalog.h"

namespace {

struct Options {
  std::string catalog;
  std::string bind = "127.0.0.1";
  int port = 0;
  std::string cert, key;
  std::string path = "/cgi/u";
  std::string stallOp;
};

void usage(FILE* out) {
  fprintf(out,
          "Usage: corvantis-update-server --catalog DIR [--bind ADDRESS] [--port N]\n"
          "                               [--tls-cert FILE --tls-key FILE] [--path PATH]\n"
          "  --catalog DIR     catalog directory (see README: devices/SERIAL/builds, ...)\n"
          "  --bind ADDRESS    address to listen on (default 127.0.0.1)\n"
          "  --port N          TCP port; 0 chooses a free one (default 0)\n"
          "  --tls-cert FILE   PEM certificate (chain) for HTTPS; needs --tls-key\n"
          "  --tls-key FILE    PEM private key for HTTPS\n"
          "  --path PATH       path of the query endpoint (default /cgi/u)\n"
          "  --stall OP        testing aid: answers to query OP stop after their first line\n"
          "The base URL is printed on standard output once the server listens.\n");
}

// Returns false after printing a reason for any invalid option; main then prints the usage and
// exits with 2. --help prints the usage and exits with 0 at once.
bool parse(int argc, char** argv, Options* o) {
  static const option longOptions[] = {
      {"catalog", required_argument, nullptr, 'c'}, {"bind", required_argument, nullptr, 'b'},
      {"port", required_argument, nullptr, 'p'},    {"tls-cert", required_argument, nullptr, 'C'},
      {"tls-key", required_argument, nullptr, 'K'}, {"path", required_argument, nullptr, 'P'},
      {"stall", required_argument, nullptr, 'S'},   {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "c:b:p:h", longOptions, nullptr)) != -1) {
    switch (c) {
      case 'c': o->catalog = optarg; break;
      case 'b': o->bind = optarg; break;
      case 'p': {
        char* end = nullptr;
        long port = strtol(optarg, &end, 10);
        // The port must be a whole decimal number from 0 to 65535; 0 asks for a free one.
        if (*optarg == '\0' || *end != '\0' || port < 0 || port > 65535) {
          fprintf(stderr, "corvantis-update-server: bad port '%s'\n", optarg);
          return false;
        }
        o->port = static_cast<int>(port);
        break;
      }
      case 'C': o->cert = optarg; break;
      case 'K': o->key = optarg; break;
      case 'P': o->path = optarg; break;
      case 'S': o->stallOp = optarg; break;
      case 'h': usage(stdout); exit(0);
      default: return false;
    }
  }
  if (o->catalog.empty()) {
    fprintf(stderr, "corvantis-update-server: --catalog is required\n");
    return false;
  }
  struct stat st;
  // The catalog must already exist as a directory.
  if (stat(o->catalog.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "corvantis-update-server: catalog '%s' is not a directory\n", o->catalog.c_str());
    return false;
  }
  // Both TLS files or neither.
  if (o->cert.empty() != o->key.empty()) {
    fprintf(stderr, "corvantis-update-server: --tls-cert and --tls-key go together\n");
    return false;
  }
  if (o->path.empty() || o->path[0] != '/') {
    fprintf(stderr, "corvantis-update-server: --path must begin with '/'\n");
    return false;
  }
  return true;
}

// Lets stalled answers end when the server stops.
struct StopFlag {
  std::mutex mutex;
  std::condition_variable cv;
  bool stopping = false;
  // The flag is set under the lock before notifying, so a waiter that checks stopping cannot miss
  // the change.
  void Set() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    cv.notify_all();
  }
  // Returns after limit, or as soon as Set has been called, including before the wait began.
  void WaitUpTo(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, limit, [this] { return stopping; });
  }
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, &options)) {
    usage(stderr);
    return 2;
  }

  // Signals are taken by one thread with sigwait; every other thread has them blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A client that closes its connection then makes writes fail instead of ending the process with
  // SIGPIPE.
  signal(SIGPIPE, SIG_IGN);

  const bool tls = !options.cert.empty();
  std::unique_ptr<httplib::Server> server;
  if (tls) {
    server.reset(new httplib::SSLServer(options.cert.c_str(), options.key.c_str()));
  } else {
    server.reset(new httplib::Server());
  }
  // Fails for an SSLServer whose certificate or key cannot be used.
  if (!server->is_valid()) {
    fprintf(stderr, "corvantis-update-server: cannot use certificate '%s' with key '%s'\n", options.cert.c_str(),
            options.key.c_str());
    return 1;
  }

  const updateserver::Catalog catalog(options.catalog);
  StopFlag stop;

  server->Get(options.path, [&](const httplib::Request& req, httplib::Response& res) {
    std::map<std::string, std::string> params;
    for (const auto& p : req.params) params.emplace(p.first, p.second);  // the first value of a name wins
    // The time is read per request, so each token gets the current iat.
    const updateserver::Answer answer = catalog.Handle(params, time(nullptr));
    res.status = answer.status;
    auto op = params.find("op");
    // Only successful answers to the chosen op stall; refusals are sent whole.
    if (!options.stallOp.empty() && answer.status == 200 && op != params.end() && op->second == options.stallOp) {
      // Send the first line, then nothing more until the server stops.
      const std::string body = answer.body;
      // The provider announces the full body length but writes only the first line, so the client
      // waits for the rest. The body is copied into the provider because it runs after this
      // handler returns.
      res.set_content_provider(body.size(), "text/plain",
                               [body, &stop](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) {
                                   // For an "ok\n..." body this writes "ok\n". With no line end,
                                   // npos + 1 wraps to 0 and nothing is written.
                                   const size_t firstLine = std::min(body.find('\n') + 1, body.size());
                                   sink.write(body.data(), firstLine);
                                 }
                                 // Then holds the connection until the server stops or 600 seconds
                                 // pass; returning false ends the transfer.
                                 stop.WaitUpTo(std::chrono::seconds(600));
                                 return false;
                               });
      return;
    }
    res.set_content(answer.body, "text/plain");
  });
  // Logs one line per request on standard error: remote address, request line and status.
  server->set_logger([](const httplib::Request& req, const httplib::Response& res) {
    fprintf(stderr, "%s \"%s %s %s\" %d\n", req.remote_addr.c_str(), req.method.c_str(), req.target.c_str(),
            req.version.c_str(), res.status);
  });

  int port = options.port;
  if (port == 0) {
    // bind_to_any_port returns the chosen port, or a negative value on failure.
    port = server->bind_to_any_port(options.bind);
  } else if (!server->bind_to_port(options.bind, port)) {
    port = -1;
  }
  // The message reports the requested port, so it shows 0 when any port was asked for.
  if (port <= 0) {
    fprintf(stderr, "corvantis-update-server: cannot listen on %s port %d\n", options.bind.c_str(), options.port);
    return 1;
  }
  const std::string host = options.bind.find(':') != std::string::npos ? "[" + options.bind + "]" : options.bind;
  printf("%s://%s:%d%s\n", tls ? "https" : "http", host.c_str(), port, options.path.c_str());
  fflush(stdout);
  fprintf(stderr, "corvantis-update-server: serving %s\n", options.catalog.c_str());

  std::atomic<bool> signalled{false};
  // Takes the stop signals with sigwait. stop.Set comes before server->stop so that stalled
  // answers end and their connections can close.
  std::thread signalThread([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    signalled = true;
    stop.Set();
    server->stop();
  });

  const bool listened = server->listen_after_bind();
  // When listening ended by itself, wake the signal thread so that it can be joined.
  stop.Set();
  // SIGTERM is blocked in every thread, so sending it to the signal thread only completes its
  // sigwait, letting join return.
  if (!signalled) pthread_kill(signalThread.native_handle(), SIGTERM);
  signalThread.join();
  fprintf(stderr, "corvantis-update-server: stopped\n");
  // Exits with 0 when listen_after_bind reported success, else 1.
  return listened ? 0 : 1;
}
