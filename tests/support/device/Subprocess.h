// Child processes for tests: run a program to completion, or keep one running and read its
// standard output line by line. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct ProcessResult {
  int exitCode = -1;  // -1 when it did not exit normally
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs argv (argv[0] is a path, or a name looked up in PATH) with the environment of this
// process changed by `env` ("NAME=value" sets, "NAME" alone removes). Standard input is
// /dev/null. A run longer than timeoutSeconds is killed.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                         int timeoutSeconds = 120);

class ChildProcess {
 public:
  // Standard output is a pipe (ReadLine); standard error goes to the file errPath.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& errPath);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running() const { return pid_ > 0; }
  // The next line of standard output without its line feed; empty on time-out or end.
  std::string ReadLine(int timeoutMs);
  // SIGTERM, then SIGKILL after timeoutMs; returns the exit code (-1 when killed or gone).
  int Terminate(int timeoutMs = 10000);
  // Sends sig and waits up to timeoutMs for the child to end: the number of the signal that
  // ended it, 0 when it exited, -1 when it did not end in time (it is killed then).
  int SignalAndWait(int sig, int timeoutMs);
  // The same, but gives how it ended as a shell does: the exit code, or 128 + the signal that
  // ended it; -1 when it did not end in time (it is killed then).
  int SignalAndExitStatus(int sig, int timeoutMs);

 private:
  bool SignalAndReap(int sig, int timeoutMs, int* status);

  pid_t pid_ = -1;
  int outFd_ = -1;
  std::string pending_;
};

// Builds the environment for a child: this process's environment changed by `env`.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& env);

// A fresh directory under TMPDIR (or /tmp), removed by RemoveTree.
std::string MakeTempDir();
void RemoveTree(const std::string& path);
