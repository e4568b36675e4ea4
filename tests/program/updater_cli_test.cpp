// Runs the built Updater binary: exit codes, standard output and error, and the store directory.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/Usage.h"
#include "support/CannedHttpServer.h"

namespace {

// exitCode stays -1 when a pipe or the fork fails, when the child does not exit normally (for
// example when it is killed at the deadline), or when waitpid fails.
struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// The child's exit code when dropping to another user or execv fails. SetUp only adopts a user
// whose probe exits 0, so this code rules that user out.
constexpr int kExecFailed = 126;

// A user id without a password-database entry, so that the program falls back to HOME.
uid_t UnlistedUid() {
  // Scans the 100 ids from 54321 upward and returns the first one without a password entry. 0
  // means none was found, and callers read 0 as "run as the current user".
  for (uid_t uid = 54321; uid < 54421; uid++) {
    if (getpwuid(uid) == nullptr) return uid;
  }
  return 0;
}

// With CORVANTIS_BUILD_DIR unset, the path is "./Updater", relative to the test's working
// directory.
std::string BinaryPath() {
  const char* dir = getenv("CORVANTIS_BUILD_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/Updater";
}

// Runs Updater with args and HOME=home; as uid when non-zero. Bounded to 30 s.
RunResult RunProgram(const std::vector<std::string>& args, const std::string& home, uid_t uid) {
  RunResult result;
  int outPipe[2];
  int errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return result;
  // Kept in a local so that the c_str pointers in argv stay valid until execv. argv ends with
  // nullptr, as execv requires.
  const std::string binary = BinaryPath();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = fork();
  // In the child, dup2 points stdout and stderr at the pipes' write ends. Closing the read ends
  // leaves them held only by the parent.
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(errPipe[0]);
    setenv("HOME", home.c_str(), 1);
    if (uid != 0) {
      // Groups and gid must change before setuid: once the uid is no longer root, the process can
      // no longer change them. The gid reuses the uid's number.
      if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(kExecFailed);
    }
    execv(binary.c_str(), argv.data());
    _exit(kExecFailed);
  }
  // The parent drops its copies of the write ends. Otherwise read would never return 0 and the
  // loop would run until the deadline.
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return result;
  }

  // One 30 s deadline covers the whole run. The remaining milliseconds are recomputed on each
  // pass, so successive poll waits never add up past it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // A killed child is later reported by waitpid as signalled, not exited, so exitCode stays
      // -1.
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; i++) {
      // A closed stream has fd -1, which poll also ignores.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        open--;
      }
    }
  }
  // Closes what is still open after a kill or a poll error.
  for (const pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  // stat follows symlinks; a missing path or a non-directory gives false.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class UpdaterBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/updater_cli_XXXXXX";
    // mkdtemp overwrites the XXXXXX in pattern, so home_ takes the created name.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home_ = pattern;
    // The home directory comes from the password database first; only a user without an
    // entry shows that HOME is used. As root we can run the program as such a user.
    if (geteuid() == 0) {
      uid_t uid = UnlistedUid();
      // uid_ is set only when the home directory can be handed to the user and a "-h" run as that
      // user exits 0. This proves the setuid and exec path works before any test relies on it.
      if (uid != 0 && chown(home_.c_str(), uid, uid) == 0) {
        RunResult probe = RunProgram({"-h"}, home_, uid);
        if (probe.exitCode == 0) uid_ = uid;
      }
    }
  }

  void TearDown() override {
    if (!home_.empty()) {
      // The path is single-quoted for the shell; names made by mkdtemp from this pattern hold no
      // quote.
      std::string command = "rm -rf '" + home_ + "'";
      EXPECT_EQ(system(command.c_str()), 0);
    }
  }

  // Commands that reach the store: in HOME when the program will use it, else under -i.
  RunResult RunWithStore(std::vector<std::string> args) {
    // Running as the current user, the program would take its home from the password database, so
    // -i keeps the store under the temporary home.
    if (uid_ == 0) {
      args.push_back("-i");
      args.push_back(home_ + "/.quorvan");
    }
    return RunProgram(args, home_, uid_);
  }

  std::string home_;
  uid_t uid_ = 0;
};

const char* const kVersionLines = "Updater (Version: 1.0.0 2026-12-11)\n";

TEST_F(UpdaterBinary, NoArgumentsShowsVersionCopyrightAndSynopsis) {
  RunResult r = RunProgram({}, home_, uid_);
  EXPECT_EQ(r.exitCode, 0);
  // rfind at position 0 checks that the version line is a prefix.
  ASSERT_EQ(r.out.rfind(kVersionLines, 0), 0u) << r.out;
  const std::string copyright = r.out.substr(strlen(kVersionLines));
  EXPECT_EQ(copyright.front(), '(');
  EXPECT_EQ(copyright.substr(copyright.size() - 2), ")\n");
  EXPECT_EQ(r.err, UsageText(false, false));
  EXPECT_FALSE(IsDirectory(home_ + "/.quorvan"));
}

TEST_F(UpdaterBinary, HelpShowsFullUsageWithoutTouchingTheStore) {
  // "-X 0x1" may come before or after the help option: the run still exits 0 and creates no store.
  RunResult r = RunProgram({"-X", "0x1", "--help"}, home_, uid_);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, UsageText(true, true));
  RunResult plain = RunProgram({"-h", "-X", "0x1"}, home_, uid_);
  EXPECT_EQ(plain.err, UsageText(false, true));
  EXPECT_FALSE(IsDirectory(home_ + "/.quorvan"));
}

TEST_F(UpdaterBinary, ParseFailureExitsOneWithSynopsisOnStandardError) {
  RunResult r = RunProgram({"-D", "-d", "40F5849G"}, home_, uid_);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Invalid serial number obtained from argument [40F5849G]\n" +
                       UsageText(false, false));
  // Even a parse failure prints the version banner on stdout first.
  EXPECT_EQ(r.out.rfind(kVersionLines, 0), 0u);
  EXPECT_NE(r.out.find("\n("), std::string::npos);  // the copyright line follows
  EXPECT_FALSE(IsDirectory(home_ + "/.quorvan"));
}

TEST_F(UpdaterBinary, CheckAloneCreatesTheStoreAndSucceeds) {
  // With -C alone, stdout holds nothing but the version line.
  RunResult r = RunWithStore({"-C"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, kVersionLines);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(IsDirectory(home_ + "/.quorvan/updater"));
}

TEST_F(UpdaterBinary, StoreBaseDirectoryUnderHome) {
  if (uid_ == 0) GTEST_SKIP() << "needs root to run as a user without a password entry";
  RunResult r = RunProgram({"-I"}, home_, uid_);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(IsDirectory(home_ + "/.quorvan/updater"));
}

TEST_F(UpdaterBinary, StoreRootOption) {
  RunResult r = RunProgram({"-C", "-i", home_ + "/elsewhere"}, home_, uid_);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(IsDirectory(home_ + "/elsewhere/updater"));
  EXPECT_FALSE(IsDirectory(home_ + "/.quorvan"));
}

TEST_F(UpdaterBinary, UnwritableStoreFails) {
  const std::string blocker = home_ + "/file";
  // A regular file where the store root should be makes "<root>/updater" impossible to create.
  int fd = open(blocker.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  RunResult r = RunProgram({"-C", "-i", blocker}, home_, uid_);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Could not find updater directory at " + blocker + "/updater\n");
}

TEST_F(UpdaterBinary, CommandsMissingTheirDevice) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"-G"}, "-G must specify a specific device via -d\n--help for usage information\n"},
      {{"-G", "-U", "-d", "-U"},
       "-G must specify a specific device via -d\n--help for usage information\n"},
      {{"-U"}, "Must specify the specific device to be updated\n"},
      {{"-N", "-G"}, "Must specify the serial port used for connecting\n"},
      {{"-B"}, "Error must supply a serial number for the List Builds command\n" +
                   UsageText(false, false)},
      {{"-L"}, "Error must supply a serial number for the List Local Builds command\n" +
                   UsageText(false, false)},
      {{"-J"}, "Error must supply a serial number for the Get JWT command\n" +
                   UsageText(false, false)},
  };
  for (const Case& c : cases) {
    // Failures are labelled with the command's first option.
    SCOPED_TRACE(c.args.front());
    RunResult r = RunWithStore(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, kVersionLines);
  }
}

}  // namespace

// A number too large for its field ends the run before anything is asked of the server or
// stored: never a request for a cut-down build or serial number.
TEST_F(UpdaterBinary, NumbersBeyondTheirFieldAreRefused) {
  CannedHttpServer server;
  // The server would answer every request; the final checks expect it to have received none.
  server.Reply(200, "hi\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"-G", "-d", "40F5849A", "-b", "4294967297"},
       "Invalid value for \"-b\" parameter, out of range [4294967297] (largest 4294967295)\n"},
      {{"-G", "-U", "-d", "40F5849A", "-b=4294967296"},
       "Invalid value for \"-b\" parameter, out of range [4294967296] (largest 4294967295)\n"},
      {{"-G", "-d", "140F5849A"}, "Invalid serial number obtained from argument [140F5849A]\n"},
      {{"-U", "-t", "RECOVER", "-s", "/dev/null", "-o", "11529215046068469760"},
       "Invalid value for \"-o\" parameter, out of range [11529215046068469760] (largest 4294967295)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args = c.args;
    // The server URL and the store root go last, so every case has both set.
    for (const std::string& extra : {std::string("-u"), server.url(), std::string("-i"), home_ + "/.quorvan"})
      args.push_back(extra);
    RunResult r = RunProgram(args, home_, uid_);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err + UsageText(false, false));
    EXPECT_EQ(r.out.rfind(kVersionLines, 0), 0u);
  }
  // No request and no store directory show that the rejection happens before any network or disk
  // work.
  EXPECT_TRUE(server.RequestLines().empty());
  EXPECT_FALSE(IsDirectory(home_ + "/.quorvan"));
}
