/*
 * Checks qPacketLog, a byte ring of entries, and qLogger, a thread that writes to a file. Each log
 * entry has a direction and a payload of at most 255 bytes, and takes n + 2 bytes of the ring,
 * which always keeps one byte free. Put drops the oldest entries until the new one fits, and
 * refuses entries that could never fit. Get returns the oldest entry or qErrNotFound. qLogger
 * appends to a file through a callback and pauses when the callback returns false. Because the
 * callbacks reach their test only through gState, each test sets gState before Create and Enable.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device/engine/qLogger.h"
#include "device/engine/qPacketLog.h"
#include "device/common/qTime.h"
#include "support/device/FileText.h"
#include "support/device/WaitUntil.h"

using Bytes = std::vector<uint8_t>;

namespace {

struct Entry {
  uint8_t direction;
  Bytes payload;
  bool operator==(const Entry& o) const { return direction == o.direction && payload == o.payload; }
};

// Reads entries oldest first until qErrNotFound. A 256-byte buffer holds the largest payload of
// 255, so any other error fails the test.
std::vector<Entry> drain(qPacketLog* log) {
  std::vector<Entry> out;
  for (;;) {
    uint8_t d = 0;
    uint8_t buffer[256];
    uint32_t n = sizeof(buffer);
    qErr err = qPacketLog_Get(log, &d, &n, buffer);
    if (err == qErrNotFound) break;
    EXPECT_EQ(err, qErrNone);
    if (err != qErrNone) break;
    out.push_back({d, Bytes(buffer, buffer + n)});
  }
  return out;
}

// Fills n bytes that differ by seed, so entries with the same length can be told apart.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// Destroy takes the pointer's address; only this local copy is nulled.
struct LogDeleter {
  void operator()(qPacketLog* log) const { qPacketLog_Destroy(&log); }
};
using LogPtr = std::unique_ptr<qPacketLog, LogDeleter>;

TEST(qPacketLog, FullRingDropsTheOldestEntry) {
  LogPtr log(qPacketLog_Create(16));
  ASSERT_TRUE(log);
  // Size 16: 8 + 7 = 15 bytes are used. The third entry needs 6 but only 1 is free, so the oldest
  // entry (8 bytes) is dropped, leaving 9 free.
  ASSERT_EQ(qPacketLog_Put(log.get(), 1, 6, pattern(6, 1).data()), qErrNone);  // 8 bytes
  ASSERT_EQ(qPacketLog_Put(log.get(), 2, 5, pattern(5, 2).data()), qErrNone);  // 7 bytes
  EXPECT_EQ(qPacketLog_GetUsed(log.get()), 15u);  // one byte stays free
  ASSERT_EQ(qPacketLog_Put(log.get(), 3, 4, pattern(4, 3).data()), qErrNone);
  EXPECT_EQ(drain(log.get()), (std::vector<Entry>{{2, pattern(5, 2)}, {3, pattern(4, 3)}}));
}

TEST(qPacketLog, EntriesThatCanNeverFitAreRefused) {
  LogPtr log(qPacketLog_Create(16));
  ASSERT_EQ(qPacketLog_Put(log.get(), 1, 3, pattern(3, 9).data()), qErrNone);
  // 14 + 2 equals the ring size, which can never fit because one byte stays free.
  EXPECT_EQ(qPacketLog_Put(log.get(), 1, 14, pattern(14, 1).data()), qErrOverrun);  // n + 2 = size
  EXPECT_EQ(qPacketLog_Put(log.get(), 1, 20, pattern(20, 1).data()), qErrOverrun);
  EXPECT_EQ(qPacketLog_GetUsed(log.get()), 5u);
  // 13 + 2 = 15 fits only after the 5-byte entry is dropped.
  ASSERT_EQ(qPacketLog_Put(log.get(), 2, 13, pattern(13, 4).data()), qErrNone);  // largest that fits
  EXPECT_EQ(drain(log.get()), (std::vector<Entry>{{2, pattern(13, 4)}}));

  LogPtr big(qPacketLog_Create(1024));
  EXPECT_EQ(qPacketLog_Put(big.get(), 3, 256, pattern(256, 0).data()), qErrSize);  // length is one byte
  EXPECT_EQ(qPacketLog_Put(big.get(), 3, 255, pattern(255, 0).data()), qErrNone);
  // A zero-length entry needs no data pointer; any other length does.
  EXPECT_EQ(qPacketLog_Put(big.get(), 3, 0, nullptr), qErrNone);
  EXPECT_EQ(qPacketLog_Put(big.get(), 3, 1, nullptr), qErrParam);
  EXPECT_EQ(qPacketLog_Put(nullptr, 3, 0, nullptr), qErrParam);
  EXPECT_EQ(drain(big.get()), (std::vector<Entry>{{3, pattern(255, 0)}, {3, {}}}));
}

TEST(qPacketLog, SmallBufferReportsTheNeededLength) {
  LogPtr log(qPacketLog_Create(64));
  ASSERT_EQ(qPacketLog_Put(log.get(), 2, 10, pattern(10, 5).data()), qErrNone);
  uint8_t d = 0;
  uint8_t buffer[16];
  // n carries the buffer capacity in. On qErrOverrun it carries the needed length out, and the
  // entry stays for the next Get.
  uint32_t n = 9;
  EXPECT_EQ(qPacketLog_Get(log.get(), &d, &n, buffer), qErrOverrun);
  EXPECT_EQ(n, 10u);
  n = 10;
  ASSERT_EQ(qPacketLog_Get(log.get(), &d, &n, buffer), qErrNone);
  EXPECT_EQ(d, 2);
  EXPECT_EQ(Bytes(buffer, buffer + n), pattern(10, 5));
  EXPECT_EQ(qPacketLog_Get(log.get(), &d, &n, buffer), qErrNotFound);
}

TEST(qPacketLog, CreateAndDestroy) {
  // A zero-size ring is refused. A new log starts disabled, and destroying through a nulled
  // pointer still answers qErrNone.
  EXPECT_EQ(qPacketLog_Create(0), nullptr);
  qPacketLog* log = qPacketLog_Create(8);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->enabled.load(), 0);
  EXPECT_EQ(qPacketLog_Destroy(&log), qErrNone);
  EXPECT_EQ(log, nullptr);
  EXPECT_EQ(qPacketLog_Destroy(&log), qErrNone);
}

// Random puts and gets against a model of the ring: wrapping, dropping and reading stay exact.
TEST(qPacketLog, MatchesAModelAcrossWrapping) {
  for (uint32_t size : {7u, 16u, 33u, 100u}) {
    SCOPED_TRACE(size);
    LogPtr log(qPacketLog_Create(size));
    std::deque<Entry> model;
    uint32_t modelUsed = 0;
    // Seeding with the size makes each run repeat the same steps.
    std::mt19937 random(size);
    for (int step = 0; step < 5000; ++step) {
      if (random() % 3 != 0) {
        // Lengths run from 0 to size + 1, so some puts must be refused.
        uint32_t n = random() % (size + 2);
        Entry e{static_cast<uint8_t>(1 + random() % 3), pattern(n, static_cast<uint8_t>(step))};
        qErr err = qPacketLog_Put(log.get(), e.direction, n, e.payload.data());
        if (n + 2 >= size) {
          ASSERT_EQ(err, qErrOverrun);
          continue;
        }
        ASSERT_EQ(err, qErrNone);
        // Drops oldest entries under the same rule as the ring: a new entry needs strictly less
        // than the free space.
        while (!(n + 2 < size - modelUsed)) {
          modelUsed -= static_cast<uint32_t>(model.front().payload.size() + 2);
          model.pop_front();
        }
        model.push_back(e);
        modelUsed += n + 2;
      } else {
        uint8_t d = 0;
        uint8_t buffer[128];
        // 128 bytes exceed the largest payload accepted at size 100, which is 97.
        uint32_t n = sizeof(buffer);
        qErr err = qPacketLog_Get(log.get(), &d, &n, buffer);
        if (model.empty()) {
          ASSERT_EQ(err, qErrNotFound);
          continue;
        }
        ASSERT_EQ(err, qErrNone);
        ASSERT_EQ((Entry{d, Bytes(buffer, buffer + n)}), model.front());
        modelUsed -= n + 2;
        model.pop_front();
      }
      ASSERT_EQ(qPacketLog_GetUsed(log.get()), modelUsed);
    }
  }
}

// Writers and a reader at once: every entry read is whole.
TEST(qPacketLog, ConcurrentWritersAndReader) {
  LogPtr log(qPacketLog_Create(512));
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (uint8_t w = 1; w <= 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 3000; ++i) {
        // Lengths run from 2 to 30, and every byte equals the length, so a torn or mixed entry
        // fails the byte check.
        uint32_t n = 2 + static_cast<uint32_t>(i % 29);
        Bytes b(n, static_cast<uint8_t>(n));  // every byte tells the length
        qPacketLog_Put(log.get(), w, n, b.data());
      }
    });
  }
  std::thread reader([&] {
    uint64_t read = 0;
    // The reader keeps going after the writers finish until the ring is empty.
    while (!done || qPacketLog_GetUsed(log.get()) > 0) {
      uint8_t d = 0;
      uint8_t buffer[64];
      uint32_t n = sizeof(buffer);
      qErr err = qPacketLog_Get(log.get(), &d, &n, buffer);
      if (err == qErrNotFound) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        continue;
      }
      ASSERT_EQ(err, qErrNone);
      ASSERT_GE(d, 1);
      ASSERT_LE(d, 3);
      for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(buffer[i], n);
      ++read;
    }
    EXPECT_GT(read, 0u);
  });
  for (auto& t : writers) t.join();
  // Set only after every writer has joined, so the reader's final drain sees all puts.
  done = true;
  reader.join();
}

// --- Logger

std::string tempPath(const char* name) {
  // The process id in the name keeps parallel runs apart; any leftover file is removed first.
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir ? dir : "/tmp") + "/" + name + "." + std::to_string(getpid());
  std::remove(path.c_str());
  return path;
}

// lines and idleCalls count callback calls, and wanted is how many lines to write. selfDisable and
// selfDestroy stay -1 until the callback records its results.
struct CallbackState {
  std::atomic<int> lines{0};
  std::atomic<int> idleCalls{0};
  int wanted = 0;
  qLogger* self = nullptr;
  std::atomic<int> selfDisable{-1};
  std::atomic<int> selfDestroy{-1};
};
CallbackState gState;

// Returns false once the wanted lines are written, which makes the logger pause. number is the
// value given at Create.
bool sWriteLines(qFile* file, uint32_t number) {
  if (gState.lines >= gState.wanted) {
    gState.idleCalls++;
    return false;
  }
  qFile_Printf(file, "line %d of %u\n", gState.lines.load(), number);
  gState.lines++;
  return true;
}

// Only the first call records the results of Disable and Destroy made from the logger's own
// thread. Destroy gets a copy so that gState.self is left unchanged.
bool sCallsDisableOnItself(qFile*, uint32_t) {
  if (gState.selfDisable < 0) {
    gState.selfDisable = static_cast<int>(qLogger_Disable(gState.self));
    qLogger* copy = gState.self;
    gState.selfDestroy = static_cast<int>(qLogger_Destroy(&copy));
  }
  return false;
}

TEST(qLogger, WritesThroughItsCallbackUntilDisabled) {
  std::string path = tempPath("qlogger_lines");
  {
    std::ofstream existing(path);
    existing << "earlier\n";
  }
  gState.lines = 0;
  gState.idleCalls = 0;
  gState.wanted = 50;
  // The 7 passed here appears as the number in every line written.
  qLogger* logger = qLogger_Create(7, sWriteLines, path.c_str());
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(logger->check, kLoggerCheck);
  EXPECT_EQ(logger->enabled.load(), 0);
  ASSERT_EQ(qLogger_Enable(logger), qErrNone);
  EXPECT_EQ(qLogger_Enable(logger), qErrNone);  // already on
  ASSERT_TRUE(testsupport::waitUntil([] { return gState.lines >= gState.wanted; }));
  ASSERT_EQ(gState.lines.load(), 50);
  // An idle callback makes the thread pause, not spin: its calls are counted against the window
  // as it lasted, read before the first count and after the last (a slow machine only lowers
  // the count). The thread's CPU time is not measured here.
  const uint64_t start = qTime_GetMonotonicMS();
  int idleBefore = gState.idleCalls;
  qTime_MSSleep(500);
  int idle = gState.idleCalls - idleBefore;
  const uint64_t ms = qTime_GetMonotonicMS() - start;
  std::printf("  idle callback calls in %llu ms: %d\n", static_cast<unsigned long long>(ms), idle);
  // Allows about two idle calls per kLoggerIdleMs over the measured window, plus two.
  EXPECT_LT(uint64_t(idle), ms / kLoggerIdleMs * 2 + 2);
  EXPECT_EQ(qLogger_Disable(logger), qErrNone);
  EXPECT_EQ(qLogger_Disable(logger), qErrNone);
  EXPECT_EQ(qLogger_Destroy(&logger), qErrNone);
  EXPECT_EQ(logger, nullptr);
  std::string text = ReadFile(path);
  // rfind at position 0 tests for a prefix: the earlier line is kept, so the file was appended to.
  EXPECT_EQ(text.rfind("earlier\nline 0 of 7\nline 1 of 7\n", 0), 0u);  // appended
  EXPECT_NE(text.find("line 49 of 7\n"), std::string::npos);
  std::remove(path.c_str());
}

TEST(qLogger, DisableAndDestroyFromItsOwnThreadChangeNothing) {
  std::string path = tempPath("qlogger_self");
  gState.selfDisable = -1;
  gState.selfDestroy = -1;
  qLogger* logger = qLogger_Create(1, sCallsDisableOnItself, path.c_str());
  ASSERT_NE(logger, nullptr);
  gState.self = logger;
  ASSERT_EQ(qLogger_Enable(logger), qErrNone);
  ASSERT_TRUE(testsupport::waitUntil([] { return gState.selfDestroy >= 0; }));
  // From its own thread, Disable answers qErrNone but leaves the logger enabled, and Destroy
  // answers qErrBusy.
  EXPECT_EQ(gState.selfDisable.load(), static_cast<int>(qErrNone));
  EXPECT_EQ(gState.selfDestroy.load(), static_cast<int>(qErrBusy));
  EXPECT_EQ(logger->enabled.load(), 1);
  EXPECT_EQ(qLogger_Destroy(&logger), qErrNone);  // from outside: stops and frees
  EXPECT_EQ(logger, nullptr);
  std::remove(path.c_str());
}

TEST(qLogger, InvalidArguments) {
  // A file that cannot be opened, or no path at all, makes Create fail.
  EXPECT_EQ(qLogger_Create(1, sWriteLines, "/nonexistent/dir/log.txt"), nullptr);
  EXPECT_EQ(qLogger_Create(1, sWriteLines, nullptr), nullptr);
  EXPECT_EQ(qLogger_Enable(nullptr), qErrParam);
  EXPECT_EQ(qLogger_Disable(nullptr), qErrParam);
  qLogger* none = nullptr;
  EXPECT_EQ(qLogger_Destroy(&none), qErrNone);
  EXPECT_EQ(qLogger_Destroy(nullptr), qErrNone);
}

}  // namespace
