/*
 * Tests of the qFile layer: opening with modes 0 (read), 1 (write) and 2 (append, reading and
 * writing at the end), mode-checked reads and writes, bounded seeks, line reading, unbuffered
 * output, and existence and deletion with their error codes. Each test gets a fresh directory from
 * mkdtemp in SetUp, removed as a whole in TearDown. The put and get helpers write and read files
 * with plain stdio, so what qFile wrote is checked apart from qFile itself.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "device/common/qFile.h"

namespace {

class FileTest : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so tmpl holds the created directory's name afterwards.
    char tmpl[] = "/tmp/qfileXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // The whole tree goes, including the subdirectory made by ExistsAndDelete; a nonzero exit
    // fails the test.
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string path(const char* name) const { return dir + "/" + name; }
  void put(const char* name, const std::string& content) {
    FILE* f = std::fopen(path(name).c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  std::string get(const char* name) {
    FILE* f = std::fopen(path(name).c_str(), "rb");
    // One fread of at most 64 KiB, then the string is cut to the bytes actually read.
    std::string s(1 << 16, '\0');
    s.resize(std::fread(&s[0], 1, s.size(), f));
    std::fclose(f);
    return s;
  }
};

TEST_F(FileTest, OpenRefusesBadArguments) {
  put("f", "x");
  EXPECT_EQ(qFile_Open(nullptr, 0), nullptr);
  EXPECT_EQ(qFile_Open("", 0), nullptr);
  // Only modes 0 to 2 open a file; 3 is refused.
  EXPECT_EQ(qFile_Open(path("f").c_str(), 3), nullptr);
  EXPECT_EQ(qFile_Open(path("missing").c_str(), 0), nullptr);
  // A name of 4097 bytes is over the length limit and refused before any open.
  EXPECT_EQ(qFile_Open(std::string(4097, 'a').c_str(), 1), nullptr);
  qFile* f = qFile_Open(path("f").c_str(), 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qFile_Close(&f), qErrNone);
  EXPECT_EQ(f, nullptr);
  // Close clears the caller's pointer, so a second close sees null and returns qErrParam.
  EXPECT_EQ(qFile_Close(&f), qErrParam);
}

TEST_F(FileTest, ModesGateReadAndWrite) {
  put("r", "abc");
  qFile* r = qFile_Open(path("r").c_str(), 0);
  qFile* w = qFile_Open(path("w").c_str(), 1);
  char buf[8];
  size_t n = 0;
  EXPECT_EQ(qFile_Write(r, "x", 1, &n), qErrMode);
  EXPECT_EQ(qFile_Printf(r, "%d", 1), qErrMode);
  EXPECT_EQ(qFile_Read(w, buf, 1, &n), qErrMode);
  EXPECT_EQ(qFile_Read(r, nullptr, 1, &n), qErrParam);
  ASSERT_EQ(qFile_Read(r, buf, 8, &n), qErrNone);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(qFile_Read(r, buf, 8, &n), qErrEOF);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(qFile_Write(w, "hello ", 6, &n), qErrNone);
  EXPECT_EQ(n, 6u);
  ASSERT_EQ(qFile_Printf(w, "%s %02X", "world", 0xAB), qErrNone);
  qFile_Close(&r);
  qFile_Close(&w);
  EXPECT_EQ(get("w"), "hello world AB");
  // A zero-initialised qFile that was never opened is refused with qErrParam rather than read.
  qFile bogus{};
  EXPECT_EQ(qFile_Read(&bogus, buf, 1, &n), qErrParam);
}

TEST_F(FileTest, AppendModeReadsAndWritesAtTheEnd) {
  put("a", "line1\n");
  qFile* a = qFile_Open(path("a").c_str(), 2);
  ASSERT_NE(a, nullptr);
  uint64_t pos = 99;
  ASSERT_EQ(qFile_GetPosition(a, &pos), qErrNone);
  // Append mode starts at the end: "line1\n" is 6 bytes.
  EXPECT_EQ(pos, 6u);
  ASSERT_EQ(qFile_Printf(a, "line2\n"), qErrNone);
  // Reading after writing, without an explicit flush in between.
  ASSERT_EQ(qFile_Seek(a, 0, 0), qErrNone);
  char line[16];
  size_t len = 0;
  ASSERT_EQ(qFile_ReadLine(a, line, sizeof line, &len), qErrNone);
  EXPECT_STREQ(line, "line1\n");
  // The write lands at the end whatever the read position was, leaving the position at 18, so the
  // next ReadLine meets EOF.
  ASSERT_EQ(qFile_Write(a, "line3\n", 6, nullptr), qErrNone);  // goes to the end
  EXPECT_EQ(qFile_ReadLine(a, line, sizeof line, &len), qErrEOF);
  ASSERT_EQ(qFile_Seek(a, 6, 0), qErrNone);
  ASSERT_EQ(qFile_ReadLine(a, line, sizeof line, &len), qErrNone);
  EXPECT_STREQ(line, "line2\n");
  qFile_Close(&a);
  EXPECT_EQ(get("a"), "line1\nline2\nline3\n");
}

TEST_F(FileTest, SeekSizeAndPosition) {
  put("s", "0123456789");
  qFile* f = qFile_Open(path("s").c_str(), 0);
  uint64_t size = 0, pos = 99;
  ASSERT_EQ(qFile_GetSize(f, &size), qErrNone);
  EXPECT_EQ(size, 10u);
  ASSERT_EQ(qFile_GetPosition(f, &pos), qErrNone);
  EXPECT_EQ(pos, 0u);  // position 0 is reported too
  struct Case { uint64_t offset; int origin; qErr result; uint64_t pos; };
  // Traced from 0: 4 absolute gives 4, +3 gives 7, +3 gives 10 (the end itself is allowed), +1
  // would pass the end and is refused; from the end only 0 is accepted; 11 absolute and ~0 are
  // refused; origin 3 is a parameter error. A refused seek leaves the position where it was.
  const Case cases[] = {
      {4, 0, qErrNone, 4},   {3, 1, qErrNone, 7},      {3, 1, qErrNone, 10},
      {1, 1, qErrRange, 10}, {0, 2, qErrNone, 10},     {1, 2, qErrRange, 10},
      {10, 0, qErrNone, 10}, {11, 0, qErrRange, 10},   {~0ull, 0, qErrRange, 10},
      {2, 0, qErrNone, 2},   {~0ull, 1, qErrRange, 2}, {0, 3, qErrParam, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qFile_Seek(f, c.offset, c.origin), c.result) << c.offset << "/" << c.origin;
    ASSERT_EQ(qFile_GetPosition(f, &pos), qErrNone);
    EXPECT_EQ(pos, c.pos) << c.offset << "/" << c.origin;
  }
  ASSERT_EQ(qFile_GetSize(f, &size), qErrNone);
  ASSERT_EQ(qFile_GetPosition(f, &pos), qErrNone);
  EXPECT_EQ(pos, 2u);  // size query keeps the position
  char c;
  ASSERT_EQ(qFile_Read(f, &c, 1, nullptr), qErrNone);
  EXPECT_EQ(c, '2');
  qFile_Close(&f);
}

TEST_F(FileTest, ReadLineOverrunLeavesRestForNextCall) {
  put("l", "abcd\nabcdef\nlast");
  qFile* f = qFile_Open(path("l").c_str(), 0);
  char buf[6];
  size_t len = 0;
  ASSERT_EQ(qFile_ReadLine(f, buf, 6, &len), qErrNone);
  EXPECT_EQ(len, 5u);
  EXPECT_STREQ(buf, "abcd\n");
  // "abcdef\n" does not fit in 6 bytes: five characters and the terminator come back with
  // qErrOverrun, and "f\n" is left for the next call.
  ASSERT_EQ(qFile_ReadLine(f, buf, 6, &len), qErrOverrun);
  EXPECT_STREQ(buf, "abcde");
  ASSERT_EQ(qFile_ReadLine(f, buf, 6, &len), qErrNone);
  EXPECT_STREQ(buf, "f\n");
  EXPECT_EQ(len, 2u);
  ASSERT_EQ(qFile_ReadLine(f, buf, 6, &len), qErrNone);  // last line without newline
  EXPECT_STREQ(buf, "last");
  ASSERT_EQ(qFile_ReadLine(f, buf, 6, &len), qErrEOF);
  EXPECT_EQ(len, 0u);
  // At end of file the buffer is set to the empty string and len to 0.
  EXPECT_STREQ(buf, "");
  qFile_Close(&f);
}

TEST_F(FileTest, UnbufferedOutputIsVisibleAtOnce) {
  qFile* f = qFile_Open(path("u").c_str(), 1);
  ASSERT_EQ(qFile_SetUnbuffered(f), qErrNone);
  ASSERT_EQ(qFile_Printf(f, "now"), qErrNone);
  // Visible through a separate stdio read before the file is closed.
  EXPECT_EQ(get("u"), "now");
  qFile_Close(&f);
  put("r", "");
  qFile* r = qFile_Open(path("r").c_str(), 0);
  // A read-only file cannot be set unbuffered.
  EXPECT_EQ(qFile_SetUnbuffered(r), qErrMode);
  qFile_Close(&r);
}

TEST_F(FileTest, ExistsAndDelete) {
  put("e", "1");
  EXPECT_TRUE(qFile_Exists(path("e").c_str()));
  EXPECT_FALSE(qFile_Exists(dir.c_str()));  // directories do not count
  EXPECT_FALSE(qFile_Exists(nullptr));
  EXPECT_FALSE(qFile_Exists(std::string(4097, 'a').c_str()));
  EXPECT_EQ(qFile_Delete(path("e").c_str()), qErrNone);
  EXPECT_FALSE(qFile_Exists(path("e").c_str()));
  EXPECT_EQ(qFile_Delete(path("e").c_str()), qErrNotFound);
  EXPECT_EQ(qFile_Delete(nullptr), qErrParam);
  EXPECT_EQ(qFile_Delete(std::string(4097, 'a').c_str()), qErrFileNameLength);
  ASSERT_EQ(mkdir(path("d").c_str(), 0700), 0);
  // A directory is not deleted as a file; it reports qErrIO.
  EXPECT_EQ(qFile_Delete(path("d").c_str()), qErrIO);
  // Root ignores directory permissions, so the permission case runs only for other users.
  if (geteuid() != 0) {
    put("d/locked", "1");
    // Without write permission on d, the file inside cannot be unlinked.
    ASSERT_EQ(chmod(path("d").c_str(), 0500), 0);
    EXPECT_EQ(qFile_Delete(path("d/locked").c_str()), qErrPermission);
    // Write permission is given back so TearDown can remove the tree.
    chmod(path("d").c_str(), 0700);
  }
}

}  // namespace
