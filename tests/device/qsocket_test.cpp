#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "device/common/qSocketStream.h"
#include "device/common/qTime.h"
#include "support/device/Elapsed.h"
#include "support/device/LoopbackListener.h"
#include "support/device/StreamRead.h"
#include "support/device/WaitUntil.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace testsupport;

Bytes pattern(size_t n, int seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 13 + seed);
  return b;
}

TEST(SocketStream, SilentPeerGivesUpAfterFiveSeconds) {
  LoopbackListener full(0);
  ASSERT_TRUE(full.ok());
  qStream* first = nullptr;
  ASSERT_EQ(qStream_CreateSocket(loopbackAddress(), full.port(), &first), qErrNone);
  qStream* second = nullptr;
  uint64_t start = qTime_GetMonotonicMS();
  EXPECT_EQ(qStream_CreateSocket(loopbackAddress(), full.port(), &second), qErrResource);
  uint64_t ms = qTime_GetMonotonicMS() - start;
  EXPECT_GE(ms, kSocketConnectTimeoutMs - uint64_t(kClockSlackMs));  // waited its whole bound
  EXPECT_LT(ms, kSocketConnectTimeoutMs * 3);                // and gave up then
  EXPECT_EQ(second, nullptr);
  qStream_Destroy(&first);
}

class SocketTest : public ::testing::Test {
 protected:
  LoopbackListener listener;
  qStream* stream = nullptr;
  int peer = -1;

  void SetUp() override { ASSERT_TRUE(listener.ok()); }
  void TearDown() override {
    if (stream) qStream_Destroy(&stream);
    if (peer >= 0) close(peer);
  }
  void connect() {
    ASSERT_EQ(qStream_CreateSocket(loopbackAddress(), listener.port(), &stream), qErrNone);
    peer = listener.accept();
    ASSERT_GE(peer, 0);
  }
};

TEST(SocketStream, RefusedPortFailsAtOnce) {
  RefusingPort refusing;
  qStream* stream = reinterpret_cast<qStream*>(1);
  uint64_t start = qTime_GetMonotonicMS();
  EXPECT_EQ(qStream_CreateSocket(loopbackAddress(), refusing.port(), &stream), qErrResource);
  EXPECT_LT(qTime_GetMonotonicMS() - start, kSocketConnectTimeoutMs);  // did not wait for the bound
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(qStream_CreateSocket(loopbackAddress(), refusing.port(), nullptr), qErrParam);
}

TEST_F(SocketTest, DataBothWays) {
  connect();
  Bytes in = pattern(5000, 1);
  ASSERT_TRUE(sendAll(peer, in));
  EXPECT_EQ(readBytes(stream, in.size()), in);

  Bytes ten = pattern(10, 2);
  ASSERT_EQ(qStream_Write(stream, ten.data(), ten.size()), qErrNone);
  EXPECT_EQ(receiveExactly(peer, 10), ten);
  const uint8_t one = 0x7E;
  ASSERT_EQ(qStream_Write(stream, &one, 1), qErrNone);
  EXPECT_EQ(receiveExactly(peer, 1), Bytes{0x7E});
}

// Reads of an idle connection report qErrNotReady. That they wait between polls instead of
// spinning shows in CPU time: stream_bench (BM_IdleSocketGet).
TEST_F(SocketTest, EmptyReadReportsNotReady) {
  connect();
  uint8_t b = 0x55;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(qStream_Read(stream, &b, 1), qErrNotReady);
  EXPECT_EQ(b, 0x55);

  // Data that comes while a get waits is handed out at once.
  std::thread sender([&] { sendAll(peer, {0x42}); });
  Bytes got = readBytes(stream, 1);
  sender.join();
  EXPECT_EQ(got, Bytes{0x42});
}

TEST_F(SocketTest, ReadsInBlocks) {
  connect();
  const size_t kSize = 1 << 20;
  Bytes in = pattern(kSize, 3);
  std::thread sender([&] { sendAll(peer, in); });
  uint64_t start = qTime_GetMonotonicMS();
  Bytes got = readBytes(stream, kSize, 20000);
  uint64_t ms = qTime_GetMonotonicMS() - start;
  sender.join();
  EXPECT_EQ(got, in);
  RecordProperty("tcp_bytewise_read_1MiB_ms", std::to_string(ms));
}

// A peer that resets or closes its side: the stream connects again and goes on.
TEST_F(SocketTest, ReadReconnectsAfterPeerResetOrClose) {
  connect();
  for (bool reset : {true, false}) {
    if (reset)
      closeWithReset(peer);
    else
      close(peer);
    peer = -1;
    uint8_t b;
    qErr err = qStream_Read(stream, &b, 1);
    EXPECT_EQ(err, qErrNotReady) << reset;
    peer = listener.accept(kWaitMs);
    ASSERT_GE(peer, 0) << "no reconnection after " << (reset ? "reset" : "close");
    Bytes in = pattern(100, 4);
    ASSERT_TRUE(sendAll(peer, in));
    EXPECT_EQ(readBytes(stream, in.size()), in) << reset;
  }
}

TEST_F(SocketTest, FailedReconnectionIsReported) {
  connect();
  listener.close();
  closeWithReset(peer);
  peer = -1;
  uint8_t b;
  qErr err = qErrNone;
  readBytes(stream, 1, 3000, &err);
  EXPECT_EQ(err, qErrConnection);
  EXPECT_EQ(qStream_Read(stream, &b, 1), qErrConnection);  // stays down
  EXPECT_EQ(qStream_Write(stream, &b, 1), qErrConnection);
}

TEST_F(SocketTest, WriteReconnectsAfterPeerReset) {
  connect();
  closeWithReset(peer);
  peer = -1;
  // The first write may still go into the dead socket before the reset is seen; the stream must
  // be connected again within a few writes, and the write that reconnected is delivered.
  Bytes data = pattern(32, 5);
  for (int i = 0; i < 10 && peer < 0; ++i) {
    ASSERT_EQ(qStream_Write(stream, data.data(), data.size()), qErrNone);
    peer = listener.accept(1000);
  }
  ASSERT_GE(peer, 0);
  EXPECT_EQ(receiveExactly(peer, data.size()), data);
}

TEST_F(SocketTest, WriteToAPeerThatDoesNotReadGivesUp) {
  connect();
  int small = 4096;
  setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Bytes big = pattern(64 << 20, 6);
  EXPECT_EQ(qStream_Write(stream, big.data(), big.size()), qErrWrite);
}

// One reader and one writer keep working across a reset that both may notice.
TEST_F(SocketTest, ReaderAndWriterShareReconnection) {
  connect();
  std::atomic<int> received{0};
  std::atomic<int> failures{0};
  std::thread reader([&] {
    const uint64_t end = qTime_GetMonotonicMS() + kWaitMs;
    while (received < 50 && qTime_GetMonotonicMS() < end) {
      uint8_t b;
      qErr err = qStream_Read(stream, &b, 1);
      if (err == qErrNone)
        ++received;
      else if (err != qErrNotReady)
        ++failures;
    }
  });
  closeWithReset(peer);
  peer = -1;
  Bytes data = pattern(8, 7);
  for (int i = 0; i < 10 && peer < 0; ++i) {
    EXPECT_EQ(qStream_Write(stream, data.data(), data.size()), qErrNone);
    peer = listener.accept(1000);
  }
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(sendAll(peer, pattern(50, 8)));
  reader.join();
  EXPECT_EQ(received.load(), 50);
  EXPECT_EQ(failures.load(), 0);
  // The pair made a single new connection.
  EXPECT_LT(listener.accept(100), 0);
}

}  // namespace
