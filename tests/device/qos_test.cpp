#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>

#include "device/common/qBackgroundThread.h"
#include "device/common/qMutex.h"
#include "device/common/qThread.h"
#include "device/common/qTime.h"
#include "support/device/WaitUntil.h"

namespace {

// ThreadSanitizer aborts on the deliberate misuse these tests check for.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QOS_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(QOS_TEST_TSAN)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

TEST(qMutex, Names) {
  qMutex* m = qMutex_Create("qLink_Managed");
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(qMutex_Identifier(m), "qLink_Managed");
  EXPECT_EQ(qMutex_Create(std::string(256, 'n').c_str()), nullptr);
  qMutex* longest = qMutex_Create(std::string(255, 'n').c_str());
  ASSERT_NE(longest, nullptr);
  qMutex_Destroy(&longest);
  qMutex* anonymous = qMutex_Create(nullptr);
  ASSERT_NE(anonymous, nullptr);
  EXPECT_STREQ(qMutex_Identifier(anonymous), "");
  qMutex_Destroy(&anonymous);
  EXPECT_EQ(qMutex_Destroy(&m), qErrNone);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(qMutex_Lock(nullptr), qErrParam);
  EXPECT_EQ(qMutex_Destroy(&m), qErrParam);
}

TEST(qMutex, MisuseIsReported) {
  if (kThreadSanitizer) GTEST_SKIP() << "misuse aborts under ThreadSanitizer";
  qMutex* m = qMutex_Create("misused");
  EXPECT_EQ(qMutex_Unlock(m), qErrPermission);  // not the owner
  ASSERT_EQ(qMutex_Lock(m), qErrNone);
  EXPECT_EQ(qMutex_Lock(m), qErrDuplicate);     // relocking is reported, not a deadlock
  EXPECT_EQ(qMutex_TryLock(m), qErrBusy);
  EXPECT_EQ(qMutex_Destroy(&m), qErrBusy);      // still freed
  EXPECT_EQ(m, nullptr);
}

struct Shared {
  qMutex* mutex;
  long counter = 0;
};

void* sCount(void* arg) {
  auto* s = static_cast<Shared*>(arg);
  for (int i = 0; i < 20000; ++i) {
    qMutex_Lock(s->mutex);
    ++s->counter;
    qMutex_Unlock(s->mutex);
  }
  return nullptr;
}

TEST(qThread, JoinWaitsForEveryThread) {
  Shared s;
  s.mutex = qMutex_Create("counter");
  qThread* threads[4];
  for (auto& t : threads) {
    t = qThread_Create(sCount, &s);
    ASSERT_NE(t, nullptr);
  }
  for (auto& t : threads) {
    EXPECT_EQ(qThread_Destroy(&t), 0);
    EXPECT_EQ(t, nullptr);
  }
  EXPECT_EQ(s.counter, 80000);
  EXPECT_NE(qThread_Destroy(nullptr), 0);
  qMutex_Destroy(&s.mutex);
}

// The owner of a background thread: start hands the body to a thread of its own and refuses a
// second one while it holds the first; the body may use its owner from its first line; join
// waits for the end, also when the body asks for it itself (the thread is let go then); an
// owner that ends holding a running thread waits for it.
TEST(qBackgroundThread, StartsJoinsAndEndsItsThread) {
  constexpr auto kBound = std::chrono::seconds(5);
  std::atomic<int> ran{0};
  std::atomic<bool> otherThread{false};
  const auto mainId = std::this_thread::get_id();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    qBackgroundThread worker;
    EXPECT_FALSE(worker.held());
    ASSERT_TRUE(worker.start([&] {
      otherThread = std::this_thread::get_id() != mainId && worker.isCurrent();
      released.wait_for(kBound);
      ++ran;
    }));
    EXPECT_TRUE(worker.held());
    EXPECT_FALSE(worker.isCurrent());
    EXPECT_FALSE(worker.start([&] { ran += 10; }));
    release.set_value();
    worker.join();
    EXPECT_FALSE(worker.held());
    EXPECT_EQ(ran.load(), 1);
    EXPECT_TRUE(otherThread.load());

    std::atomic<bool> joinedItself{false};
    ASSERT_TRUE(worker.start([&] {
      worker.join();
      joinedItself = true;
    }));
    EXPECT_TRUE(testsupport::waitUntil([&] { return joinedItself.load(); }));
    EXPECT_FALSE(worker.held());

    std::promise<void> last;
    std::shared_future<void> lastReleased = last.get_future().share();
    ASSERT_TRUE(worker.start([&ran, lastReleased] {
      lastReleased.wait_for(std::chrono::seconds(5));
      ++ran;
    }));
    last.set_value();
  }  // the owner ends: it waits for the running thread
  EXPECT_EQ(ran.load(), 2);
}

TEST(qThread, OtherThreadCannotUnlock) {
  if (kThreadSanitizer) GTEST_SKIP() << "misuse aborts under ThreadSanitizer";
  Shared s;
  s.mutex = qMutex_Create("owned");
  ASSERT_EQ(qMutex_Lock(s.mutex), qErrNone);
  qThread* t = qThread_Create(
      [](void* arg) -> void* {
        auto* sh = static_cast<Shared*>(arg);
        sh->counter = qMutex_Unlock(sh->mutex);
        return nullptr;
      },
      &s);
  ASSERT_EQ(qThread_Destroy(&t), 0);
  EXPECT_EQ(s.counter, qErrPermission);
  EXPECT_EQ(qMutex_Unlock(s.mutex), qErrNone);
  qMutex_Destroy(&s.mutex);
}

TEST(qTime, ClocksAgreeWithTheSystem) {
  // Wall-clock milliseconds, read between two readings of the same clock (time() reads a
  // coarse clock that can lag behind by a tick).
  auto wallMs = [] {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return uint64_t(t.tv_sec) * 1000 + uint64_t(t.tv_nsec) / 1000000;
  };
  const uint64_t before = wallMs();
  const uint64_t ticks = qTime_GetMSTicks();
  const uint64_t after = wallMs();
  EXPECT_LE(before, ticks);
  EXPECT_LE(ticks, after);
  uint64_t a = qTime_GetMonotonicMS();
  qTime_MSSleep(0);
  qTime_MSSleep(30);
  uint64_t b = qTime_GetMonotonicMS();
  EXPECT_GE(b - a, 30u);
}

std::atomic<int> gSignals{0};
void sOnSignal(int) { ++gSignals; }

struct Sleeper {
  std::atomic<bool> started{false}, done{false};
  uint64_t elapsed = 0;
};

// A sleep crossing slice boundaries and interrupted by signals still lasts the full time.
TEST(qTime, SleepSurvivesSignals) {
  static constexpr uint32_t kSleepMs = 1100;  // more than one slice
  struct sigaction action {}, old {};
  action.sa_handler = sOnSignal;  // no SA_RESTART: sleeps see EINTR
  sigaction(SIGUSR1, &action, &old);
  Sleeper sleeper;
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, nullptr,
                [](void* arg) -> void* {
                  auto* s = static_cast<Sleeper*>(arg);
                  s->started = true;
                  uint64_t t0 = qTime_GetMonotonicMS();
                  qTime_MSSleep(kSleepMs);
                  s->elapsed = qTime_GetMonotonicMS() - t0;
                  s->done = true;
                  return nullptr;
                },
                &sleeper),
            0);
  // Interrupt the sleeper every 20 ms until it finishes (bounded to 60 s).
  for (int i = 0; i < 3000 && !sleeper.done; ++i) {
    if (sleeper.started) pthread_kill(thread, SIGUSR1);
    poll(nullptr, 0, 20);
  }
  // A sleep that started over at each signal would still be going.
  const bool endedUnderSignals = sleeper.done;
  pthread_join(thread, nullptr);
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GT(gSignals.load(), 0);
  EXPECT_TRUE(endedUnderSignals);
  EXPECT_GE(sleeper.elapsed, kSleepMs);  // the full time despite the signals
}

}  // namespace
