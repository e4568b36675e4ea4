/*
 * Tests the generic qStream layer with a scripted transport. The stream is created from `get`,
 * `put`, `write` and `del` callbacks that all receive the `Fake` as their reference. The tests
 * check how reads keep bytes from an unfinished read in the stream's push-back ring (`count`,
 * `capacity`), and how block reads, writes, destroy and flush choose and call the callbacks. They
 * also check C-string and delimited-record parsing and file-backed streams. `written` is shared by
 * `put` and `write`, so the `text()` helper shows their output in call order.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <unistd.h>
#include <vector>

#include "corvantis/qStream.h"

namespace {

// Scripted transport: get hands out the scripted results in order (a byte, or an error code),
// qErrNotReady once the script is empty; put and write record what they were given.
struct Fake {
  // When `err` is not `qErrNone` the entry stands for a failure and `byte` is ignored.
  struct Item { qErr err; uint8_t byte; };
  std::deque<Item> script;
  std::vector<uint8_t> written;
  std::vector<size_t> writeCalls;  // length of each writeProc call
  size_t putCalls = 0;
  int putFailAfter = -1;           // put fails with qErrIO once this many bytes went out
  int deletes = 0;

  void bytes(const std::string& s) { for (char c : s) script.push_back({qErrNone, uint8_t(c)}); }
  void error(qErr e) { script.push_back({e, 0}); }

  // Each call takes one entry, including error entries, so a scripted error is reported only once.
  // `*out` is written only for a byte entry.
  static qErr get(uint8_t* out, void* ref) {
    auto* f = static_cast<Fake*>(ref);
    if (f->script.empty()) return qErrNotReady;
    Item i = f->script.front();
    f->script.pop_front();
    if (i.err == qErrNone) *out = i.byte;
    return i.err;
  }
  static qErr put(const uint8_t* b, void* ref) {
    auto* f = static_cast<Fake*>(ref);
    // The limit counts everything in `written`, including bytes from `write`. With 6 bytes already
    // there and a limit of 8, two more bytes go out and the third call fails.
    if (f->putFailAfter >= 0 && f->written.size() >= size_t(f->putFailAfter)) return qErrIO;
    ++f->putCalls;
    f->written.push_back(*b);
    return qErrNone;
  }
  // Never fails, and logs each length so tests can tell one block write from bytewise puts.
  static qErr write(const uint8_t* d, size_t n, void* ref) {
    auto* f = static_cast<Fake*>(ref);
    f->writeCalls.push_back(n);
    f->written.insert(f->written.end(), d, d + n);
    return qErrNone;
  }
  static qErr del(void* ref) { ++static_cast<Fake*>(ref)->deletes; return qErrNone; }
};

class StreamTest : public ::testing::Test {
 protected:
  Fake fake;
  qStream* stream = nullptr;
  // Every test starts with a stream that has all four callbacks.
  void SetUp() override { stream = qStream_Create(Fake::get, Fake::put, Fake::write, Fake::del, &fake); }
  void TearDown() override { if (stream) qStream_Destroy(&stream); }
  std::string text() const { return std::string(fake.written.begin(), fake.written.end()); }
};

TEST_F(StreamTest, ShortReadIsUndoneUntilTheMissingByteArrives) {
  fake.bytes("abc");
  uint8_t out[4] = {};
  // After "abc" the script is empty, so the read fails. The three bytes are kept in the stream
  // rather than lost.
  EXPECT_EQ(qStream_Read(stream, out, 4), qErrNotReady);
  EXPECT_EQ(stream->count, 3u);
  EXPECT_EQ(qStream_Read(stream, out, 4), qErrNotReady);  // still nothing new: same three kept
  fake.bytes("de");
  // The held "abc" is completed with 'd' from the transport, and 'e' stays scripted for the next
  // read.
  ASSERT_EQ(qStream_Read(stream, out, 4), qErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "abcd");
  ASSERT_EQ(qStream_Read(stream, out, 1), qErrNone);
  EXPECT_EQ(out[0], 'e');
}

TEST_F(StreamTest, ReadResultsAtEndAndOnFailure) {
  fake.bytes("xy");
  fake.error(qErrEOF);
  uint8_t out[4] = {0, 0, 0, 0};
  // End of source mid-read still reports `qErrEOF`, but the bytes got before it are already in
  // `out`.
  EXPECT_EQ(qStream_Read(stream, out, 4), qErrEOF);
  EXPECT_EQ(out[0], 'x');
  EXPECT_EQ(out[1], 'y');

  fake.bytes("z");
  fake.error(qErrIO);
  // 'z' is read, then the I/O error discards it instead of keeping it for a retry.
  EXPECT_EQ(qStream_Read(stream, out, 2), qErrIO);
  EXPECT_EQ(stream->count, 0u);  // a hard failure loses the bytes read
}

TEST_F(StreamTest, PushBackRingGrowsWithoutReordering) {
  // Start mid-ring so that growing has to unwrap the held bytes.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(qStreamBufferChar(stream, 0), qErrNone);
  uint8_t sink[300];
  ASSERT_EQ(qStream_Read(stream, sink, 300), qErrNone);
  // 600 held bytes force growth to 1024 while the held bytes sit past the ring's start. The i*7
  // pattern lets the check below catch any reordering.
  for (int i = 0; i < 600; ++i) ASSERT_EQ(qStreamBufferChar(stream, uint8_t(i * 7)), qErrNone);
  EXPECT_EQ(stream->capacity, 1024u);
  EXPECT_EQ(stream->count, 600u);
  std::vector<uint8_t> out(600);
  ASSERT_EQ(qStream_Read(stream, out.data(), out.size()), qErrNone);
  for (int i = 0; i < 600; ++i) ASSERT_EQ(out[i], uint8_t(i * 7)) << i;
}

// A block read hands out what the transport gives in one call: an unfinished read's bytes
// first, then the transport's block, or one byte through get for a transport without blocks.
TEST_F(StreamTest, ReadSomeTakesHeldBytesThenTheTransport) {
  fake.bytes("ab");
  uint8_t out[8] = {};
  EXPECT_EQ(qStream_Read(stream, out, 3), qErrNotReady);  // "ab" held back
  fake.bytes("cd");
  size_t got = 99;
  // Only the two held bytes come out, not topped up with "cd", even though the buffer has room for
  // 8.
  ASSERT_EQ(qStream_ReadSome(stream, out, sizeof out, &got), qErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), got), "ab");
  ASSERT_EQ(qStream_ReadSome(stream, out, sizeof out, &got), qErrNone);  // no block proc: one byte
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), got), "c");

  struct Blocks {
    // Copies consecutive byte entries up to `n`. It returns the next error entry, or
    // `qErrNotReady`, only when no byte was copied.
    static qErr some(uint8_t* dst, size_t n, size_t* k, void* ref) {
      auto* f = static_cast<Fake*>(ref);
      *k = 0;
      while (*k < n && !f->script.empty() && f->script.front().err == qErrNone) {
        dst[(*k)++] = f->script.front().byte;
        f->script.pop_front();
      }
      if (*k > 0) return qErrNone;
      if (f->script.empty()) return qErrNotReady;
      qErr err = f->script.front().err;
      f->script.pop_front();
      return err;
    }
  };
  ASSERT_EQ(qStream_SetReadSome(stream, Blocks::some), qErrNone);
  fake.bytes("efghijklmn");
  // 'd' is still scripted from "cd", so the 8-byte block is 'd' plus the first seven new letters,
  // leaving "lmn".
  ASSERT_EQ(qStream_ReadSome(stream, out, sizeof out, &got), qErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), got), "defghijk");
  ASSERT_EQ(qStream_ReadSome(stream, out, sizeof out, &got), qErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), got), "lmn");
  got = 99;
  EXPECT_EQ(qStream_ReadSome(stream, out, sizeof out, &got), qErrNotReady);
  // A not-ready block read also sets the count to 0 rather than leaving the old value.
  EXPECT_EQ(got, 0u);
  fake.error(qErrIO);
  EXPECT_EQ(qStream_ReadSome(stream, out, sizeof out, &got), qErrIO);
  EXPECT_EQ(qStream_ReadSome(nullptr, out, sizeof out, &got), qErrParam);
  // A null stream and a zero-length buffer are both rejected as `qErrParam`.
  EXPECT_EQ(qStream_ReadSome(stream, out, 0, &got), qErrParam);
}

TEST_F(StreamTest, WriteChoosesPutOrWriteProc) {
  const uint8_t one = 'q';
  // A one-byte write goes through `put` even though `writeProc` exists. Longer writes go through a
  // single `writeProc` call.
  ASSERT_EQ(qStream_Write(stream, &one, 1), qErrNone);
  EXPECT_EQ(fake.putCalls, 1u);
  EXPECT_TRUE(fake.writeCalls.empty());
  ASSERT_EQ(qStream_Write(stream, reinterpret_cast<const uint8_t*>("hello"), 5), qErrNone);
  EXPECT_EQ(fake.writeCalls, std::vector<size_t>{5});
  EXPECT_EQ(text(), "qhello");

  // Without writeProc bytes go one by one, stopping at the first failure.
  qStream* putOnly = qStream_Create(Fake::get, Fake::put, nullptr, nullptr, &fake);
  fake.putFailAfter = 8;
  // 'a' and 'b' bring `written` to the limit of 8, so 'c' fails and 'd' is never tried.
  EXPECT_EQ(qStream_Write(putOnly, reinterpret_cast<const uint8_t*>("abcd"), 4), qErrIO);
  EXPECT_EQ(text(), "qhelloab");
  qStream_Destroy(&putOnly);

  qStream* readOnly = qStream_Create(Fake::get, nullptr, nullptr, nullptr, &fake);
  EXPECT_EQ(qStream_Write(readOnly, &one, 1), qErrMode);
  // A null data pointer gives `qErrParam` even on a stream without `put`, so arguments are checked
  // before the mode.
  EXPECT_EQ(qStream_Write(readOnly, nullptr, 1), qErrParam);
  qStream_Destroy(&readOnly);
}

TEST_F(StreamTest, DestroyCallsDeleteAndClearsHandle) {
  EXPECT_EQ(qStream_Destroy(&stream), qErrNone);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(fake.deletes, 1);
  // The handle was cleared by the first destroy, so a second destroy is refused instead of
  // deleting twice.
  EXPECT_EQ(qStream_Destroy(&stream), qErrParam);
  uint8_t b;
  // A zeroed `qStream` that was not made by a create call is refused by `qStream_Read`.
  qStream bogus{};
  EXPECT_EQ(qStream_Read(&bogus, &b, 1), qErrParam);
}

TEST_F(StreamTest, FlushCopiesUntilEndOrFailure) {
  Fake sinkFake;
  // The sink has only `put`, so flushing into it copies bytewise.
  qStream* sink = qStream_Create(nullptr, Fake::put, nullptr, nullptr, &sinkFake);
  fake.bytes("data");
  fake.error(qErrEOF);
  // End of source ends the copy with success.
  EXPECT_EQ(qStream_Flush(stream, sink), qErrNone);
  EXPECT_EQ(std::string(sinkFake.written.begin(), sinkFake.written.end()), "data");
  fake.bytes("x");
  // Running out of scripted input is reported as not-ready rather than success.
  EXPECT_EQ(qStream_Flush(stream, sink), qErrNotReady);
  // The sink has no `get`, so it cannot be a flush source.
  EXPECT_EQ(qStream_Flush(sink, stream), qErrMode);
  qStream_Destroy(&sink);
}

TEST_F(StreamTest, CStrings) {
  char buf[8];
  fake.bytes(std::string("abc\0", 4));
  ASSERT_EQ(qStream_ReadCString(stream, buf, sizeof buf), qErrNone);
  EXPECT_STREQ(buf, "abc");

  fake.bytes("abcdefghij");
  // An 8-byte buffer takes 7 characters plus the terminator. The call succeeds with the string
  // truncated and leaves the rest for the next read.
  ASSERT_EQ(qStream_ReadCString(stream, buf, sizeof buf), qErrNone);
  EXPECT_STREQ(buf, "abcdefg");
  ASSERT_EQ(qStream_ReadCString(stream, buf, sizeof buf), qErrNotReady);  // "hij" kept
  fake.bytes(std::string("\0", 1));
  ASSERT_EQ(qStream_ReadCString(stream, buf, sizeof buf), qErrNone);
  EXPECT_STREQ(buf, "hij");

  ASSERT_EQ(qStream_WriteCString(stream, "hi"), qErrNone);
  ASSERT_EQ(qStream_WriteCStringRecord(stream, "OK", "\r\n"), qErrNone);
  // `qStream_WriteCString` sends the terminating NUL, and `qStream_WriteCStringRecord` sends the
  // text, then the delimiter, then a NUL.
  EXPECT_EQ(text(), std::string("hi\0OK\r\n\0", 8));
}

// Multi-byte delimiters: a partial delimiter that is not completed is record data.
TEST_F(StreamTest, RecordsWithMultiByteDelimiter) {
  struct Case { std::string input; std::vector<std::string> records; };
  // In "x\r\r\ny\r\n" the first '\r' is not followed by '\n', so it belongs to the record "x\r".
  // "\r\n\r\n" gives two empty records.
  const Case cases[] = {
      {"OK\r\n", {"OK"}},
      {"a\rb\r\n", {"a\rb"}},
      {"x\r\r\ny\r\n", {"x\r", "y"}},
      {"\r\n\r\n", {"", ""}},
  };
  for (const auto& c : cases) {
    fake.bytes(c.input);
    for (const auto& want : c.records) {
      char buf[32];
      ASSERT_EQ(qStream_ReadCStringRecord(stream, buf, sizeof buf, "\r\n"), qErrNone) << c.input;
      EXPECT_EQ(std::string(buf), want) << c.input;
    }
    // Each input is used up exactly by its records, with nothing left held.
    EXPECT_EQ(stream->count, 0u);
  }
}

TEST_F(StreamTest, RecordNotReadyKeepsPartialDelimiter) {
  const uint8_t delim[2] = {'\r', '\n'};
  uint8_t buf[16];
  size_t len = 99;
  fake.bytes("Synchronized\r");
  EXPECT_EQ(qStream_ReadRecord(stream, buf, &len, sizeof buf, delim, 2), qErrNotReady);
  // A not-ready record read leaves `len` untouched.
  EXPECT_EQ(len, 99u);
  fake.bytes("\n");
  // The held "Synchronized\r" and the new '\n' complete the delimiter, which is stripped from the
  // record.
  ASSERT_EQ(qStream_ReadRecord(stream, buf, &len, sizeof buf, delim, 2), qErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "Synchronized");
}

TEST_F(StreamTest, RecordFullAndEndOfSource) {
  const uint8_t delim[2] = {'\r', '\n'};
  uint8_t buf[4];
  size_t len = 0;
  // The record fills up on a "\r" that was not a delimiter; the byte after it stays.
  fake.bytes("ab\rcd\r\n");
  ASSERT_EQ(qStream_ReadRecord(stream, buf, &len, 3, delim, 2), qErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "ab\r");
  // The remaining "cd\r\n" makes a normal record.
  ASSERT_EQ(qStream_ReadRecord(stream, buf, &len, 3, delim, 2), qErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "cd");

  fake.bytes("tail\r");
  fake.error(qErrEOF);
  // "tail" fills the 4-byte limit, so it is returned as a record.
  ASSERT_EQ(qStream_ReadRecord(stream, buf, &len, 4, delim, 2), qErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "tail");
  fake.error(qErrEOF);
  // A lone '\r' followed by end of source is returned as record data, not treated as a delimiter.
  ASSERT_EQ(qStream_ReadRecord(stream, buf, &len, 4, delim, 2), qErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "\r");
  fake.error(qErrEOF);
  // With nothing held, end of source is reported as `qErrEOF`. The next call shows that a
  // zero-length delimiter is `qErrParam`.
  EXPECT_EQ(qStream_ReadRecord(stream, buf, &len, 4, delim, 2), qErrEOF);
  EXPECT_EQ(qStream_ReadRecord(stream, buf, &len, 4, delim, 0), qErrParam);
}

TEST(FileStream, CopiesAFileThroughFlush) {
  char dir[] = "/tmp/qstreamXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out";
  std::string content;
  for (int i = 0; i < 3000; ++i) content.push_back(char(i * 31));
  FILE* f = std::fopen(in.c_str(), "wb");
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);

  qStream *src = nullptr, *dst = nullptr;
  ASSERT_EQ(qStream_CreateFileInput(in.c_str(), &src), qErrNone);
  ASSERT_EQ(qStream_CreateFileOutput(out.c_str(), &dst), qErrNone);
  // A file input stream has no `put` and a file output stream has no `get`.
  EXPECT_EQ(src->putProc, nullptr);
  EXPECT_EQ(dst->getProc, nullptr);
  ASSERT_EQ(qStream_Write(dst, reinterpret_cast<const uint8_t*>("hdr"), 3), qErrNone);
  // The flush appends the whole file after "hdr", and the source then reports end of file.
  ASSERT_EQ(qStream_Flush(src, dst), qErrNone);
  uint8_t b;
  EXPECT_EQ(qStream_Read(src, &b, 1), qErrEOF);
  EXPECT_EQ(qStream_Destroy(&src), qErrNone);
  EXPECT_EQ(qStream_Destroy(&dst), qErrNone);

  f = std::fopen(out.c_str(), "rb");
  // 4000 bytes is more than the expected 3003, so a longer output would show as a mismatch.
  std::string got(4000, '\0');
  got.resize(std::fread(&got[0], 1, got.size(), f));
  std::fclose(f);
  EXPECT_EQ(got, "hdr" + content);

  qStream* none = reinterpret_cast<qStream*>(1);
  // A missing input file or an output path in a missing directory fails as `qErrResource` and
  // clears the handle.
  EXPECT_EQ(qStream_CreateFileInput((std::string(dir) + "/missing").c_str(), &none), qErrResource);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(qStream_CreateFileOutput((std::string(dir) + "/no/such/dir").c_str(), &none), qErrResource);
  unlink(in.c_str());
  unlink(out.c_str());
  rmdir(dir);
}

}  // namespace
