/*
 * Starts child processes for tests with posix_spawnp, under this process's environment changed as
 * asked, with standard input from /dev/null. RunProcess collects standard output and error through
 * pipes until both close or the deadline passes, then reaps the child. ChildProcess keeps only the
 * output pipe, hands it out line by line, and ends the child by signal. Both wait for the end
 * through wait_for.
 */
#include "support/device/Subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace {

// Holds pointers into the strings of v, ending in the null pointer posix_spawnp needs; v must
// outlive it, since nothing is copied.
struct CStrings {
  explicit CStrings(const std::vector<std::string>& v) {
    for (const auto& s : v) pointers.push_back(const_cast<char*>(s.c_str()));
    pointers.push_back(nullptr);
  }
  std::vector<char*> pointers;
};

// outFd and errFd become the child's descriptors 1 and 2; the caller keeps and closes its own
// copies.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int outFd, int errFd) {
  const std::vector<std::string> environment = ChildEnvironment(env);
  CStrings args(argv), envp(environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  // The child starts with default signal handling and no blocked signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // posix_spawnp looks argv[0] up in PATH when it has no slash, and returns the error number
  // rather than setting errno.
  const int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.pointers.data(), envp.pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + strerror(rc));
  return pid;
}

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Waits for the child up to timeoutMs; true and *status when it ended.
bool wait_for(pid_t pid, int timeoutMs, int* status) {
  // A pidfd becomes readable when the child ends, which bounds the wait; poll giving 0 (time-out)
  // or -1 returns false. If no pidfd can be opened, waitpid blocks with no bound.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    const int ready = poll(&p, 1, timeoutMs);
    close(pidfd);
    if (ready <= 0) return false;
  }
  return waitpid(pid, status, 0) == pid;
}

}  // namespace

// Example: with env {"PATH=/x", "HOME"}, every "PATH=" entry is dropped and "PATH=/x" is appended,
// and every "HOME=" entry is dropped with nothing added. Matching includes the '=', so "PATHX=1"
// stays.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.push_back(*e);
  for (const std::string& change : env) {
    const std::string name = change.substr(0, change.find('='));
    for (auto it = out.begin(); it != out.end();) {
      if (it->compare(0, name.size() + 1, name + "=") == 0) {
        it = out.erase(it);
      } else {
        ++it;
      }
    }
    if (change.find('=') != std::string::npos) out.push_back(change);
  }
  return out;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         int timeoutSeconds) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  ProcessResult result;
  pid_t pid;
  try {
    pid = spawn(argv, env, outPipe[1], errPipe[1]);
  } catch (...) {
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
    throw;
  }
  // Closing the parent's write ends lets read return 0 once the child closes its outputs;
  // otherwise the loop could end only at the deadline.
  close(outPipe[1]);
  close(errPipe[1]);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[8192];
      const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  // The pipes may close before the child exits, so the reap has its own 10-second bound; past it
  // the child is killed and counted as timed out.
  if (!wait_for(pid, 10000, &status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    result.timedOut = true;
  }
  result.exitCode = exit_code(status);
  return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& errPath) {
  int outPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (errFd < 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    throw std::runtime_error("cannot open " + errPath);
  }
  try {
    pid_ = spawn(argv, env, outPipe[1], errFd);
  } catch (...) {
    close(outPipe[0]);
    close(outPipe[1]);
    close(errFd);
    throw;
  }
  close(outPipe[1]);
  close(errFd);
  outFd_ = outPipe[0];
}

ChildProcess::~ChildProcess() {
  Terminate();
  if (outFd_ >= 0) close(outFd_);
}

// Bytes after the first line feed stay in pending_ for the next call: reading "a\nb" returns "a"
// and keeps "b". A last line without a line feed is never returned.
std::string ChildProcess::ReadLine(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (pending_.find('\n') == std::string::npos && outFd_ >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return "";
    pollfd p{outFd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[1024];
    const ssize_t n = read(outFd_, buffer, sizeof(buffer));
    // At end of output or on error the pipe is closed, so later calls only take lines already in
    // pending_.
    if (n <= 0) {
      close(outFd_);
      outFd_ = -1;
      break;
    }
    pending_.append(buffer, static_cast<size_t>(n));
  }
  const size_t nl = pending_.find('\n');
  if (nl == std::string::npos) return "";
  std::string line = pending_.substr(0, nl);
  pending_.erase(0, nl + 1);
  return line;
}

// pid_ becomes -1 either way, so later calls, including the destructor's, return -1 without
// signalling.
int ChildProcess::Terminate(int timeoutMs) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  if (!wait_for(pid_, timeoutMs, &status)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }
  pid_ = -1;
  return exit_code(status);
}

std::string MakeTempDir() {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset; mkdtemp replaces the XXXXXX in the string in place.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/corvantis-test-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp");
  return pattern;
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// True only when the child ended within timeoutMs; otherwise it is killed and reaped without
// bound. Either way pid_ is cleared.
bool ChildProcess::SignalAndReap(int sig, int timeoutMs, int* status) {
  if (pid_ <= 0) return false;
  kill(pid_, sig);
  const bool ended = wait_for(pid_, timeoutMs, status);
  if (!ended) {
    kill(pid_, SIGKILL);
    waitpid(pid_, status, 0);
  }
  pid_ = -1;
  return ended;
}

int ChildProcess::SignalAndWait(int sig, int timeoutMs) {
  int status = 0;
  if (!SignalAndReap(sig, timeoutMs, &status)) return -1;
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

int ChildProcess::SignalAndExitStatus(int sig, int timeoutMs) {
  int status = 0;
  if (!SignalAndReap(sig, timeoutMs, &status)) return -1;
  // Example: ending by SIGTERM (15) gives 143, and exit(3) gives 3.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}
