// SIGINT and SIGTERM as stop requests: the first is noted for the command to stop at its next
// safe point, a second ends the process at once with 128 + signal. Run in a forked child that
// never reaches a safe point.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/SignalStop.h"

namespace {

// Reads one byte from fd within timeoutMs (poll in steps); -1 when none came.
int ReadByte(int fd, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    unsigned char c = 0;
    if (read(fd, &c, 1) == 1) return c;
    usleep(10000);
  }
  return -1;
}

TEST(SignalStop, FirstSignalIsNotedSecondEndsAtOnce) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_NONBLOCK), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipeFds[0]);
      SignalStop stop;
      const unsigned char ready = 'r';
      if (write(pipeFds[1], &ready, 1) != 1) _exit(2);
      // Busy with something that has no safe point: only reports what it was asked.
      bool told = false;
      for (int i = 0; i < 3000; ++i) {
        if (!told && stop.requested()) {
          const unsigned char seen = static_cast<unsigned char>(stop.signalNumber());
          if (write(pipeFds[1], &seen, 1) != 1) _exit(2);
          told = true;
        }
        usleep(10000);
      }
      _exit(0);
    }
    close(pipeFds[1]);
    ASSERT_EQ(ReadByte(pipeFds[0], 10000), 'r');
    kill(child, sig);
    EXPECT_EQ(ReadByte(pipeFds[0], 10000), sig) << "the first signal is a request";
    kill(child, sig);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig) << "the second ends the process";
    close(pipeFds[0]);
  }
}

TEST(SignalStop, HandlersAreRestoredAfterwards) {
  struct sigaction before {};
  sigaction(SIGINT, nullptr, &before);
  {
    SignalStop stop;
    EXPECT_FALSE(stop.requested());
    struct sigaction during {};
    sigaction(SIGINT, nullptr, &during);
    EXPECT_NE(during.sa_handler, before.sa_handler);
  }
  struct sigaction after {};
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
