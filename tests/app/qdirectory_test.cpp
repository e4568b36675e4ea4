/*
 * Exercises the store layer's path and directory helpers. It covers variadic path joining into a
 * std::string and into a fixed buffer, a reverse substring search, and creating, listing and
 * deleting directory trees. It also reads the working directory, the executable path and the home
 * directory. The TempDir fixture gives each test a fresh directory under /tmp and removes it
 * afterwards with qDirectory_DeleteTree, so cleanup itself depends on tree deletion working. List
 * callbacks get the caller's context pointer and return whether listing should go on. The
 * home-directory tests change HOME, and the no-passwd case runs in a forked child that switches
 * its uid.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "store/BuildPath.h"
#include "store/qDirectory.h"

namespace {

class TempDir : public ::testing::Test {
 protected:
  // mkdtemp rewrites the trailing six X's in place, so the pattern must be a writable array and
  // not a string literal; if it fails, ASSERT_NE returns from SetUp before root_ is set.
  void SetUp() override {
    char pattern[] = "/tmp/qdirectory_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  // TearDown runs even when the test body failed, so everything created below root_ is removed
  // either way.
  void TearDown() override { qDirectory_DeleteTree(root_.c_str()); }
  // Inserts exactly one "/" and leaves rel as given, so doubled or trailing slashes in rel reach
  // the code under test unchanged.
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  void WriteFile(const std::string& rel, const std::string& text) const {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the next call; a failed open is not reported.
    std::ofstream(Path(rel)) << text;
  }
  std::string root_;
};

// Returns true on every entry so that List keeps going; context must point to a vector of (path,
// record) pairs.
bool Collect(const qDirectoryListData* entry, void* context) {
  auto* out = static_cast<std::vector<std::pair<std::string, qDirectoryListData>>*>(context);
  // Copies both the path text and the whole record into the vector, so the checks made after List
  // returns do not rely on the entry passed in.
  out->push_back({entry->path, *entry});
  return true;
}

// Counts its calls and returns false, which must end listing after the first entry while List
// still reports qErrNone.
bool StopAfterFirst(const qDirectoryListData*, void* context) {
  ++*static_cast<int*>(context);
  return false;
}

}  // namespace

// Every call ends its part list with nullptr; a part is always joined with a "/" even if one side
// already has a slash.
TEST(BuildPath, JoinsEveryPartWithASeparator) {
  EXPECT_EQ(BuildPath("base", nullptr), "base");
  EXPECT_EQ(BuildPath("base", "a", "b", nullptr), "base/a/b");
  // Always inserts the separator, even where one is already present.
  EXPECT_EQ(BuildPath("base/", "/a", nullptr), "base///a");
  // An empty base still gets the separator, giving "/a".
  EXPECT_EQ(BuildPath("", "a", nullptr), "/a");
  std::string longPart(5000, 'x');
  // A 5000-character part shows this std::string form has no fixed length limit.
  EXPECT_EQ(BuildPath("b", longPart.c_str(), nullptr), "b/" + longPart);
}

// Unlike BuildPath, this form drops one slash when both sides of a join already have one ("base/"
// + "/a" gives "base//a"). Text must fit in size minus two bytes: with size 16, fourteen
// characters succeed and fifteen give qErrOverrun with an empty buffer. In the same way,
// "abcdefgh/12345" (14) fits but "abcdefgh/123456" (15) does not. Ten parts is the most accepted,
// and an eleventh or a null first part gives qErrParam.
TEST(qDirectoryBuildPath, Table) {
  struct Case {
    size_t size;
    std::vector<const char*> parts;
    qErr expected;
    // nullptr means the buffer is not compared.
    const char* text;  // buffer after the call
  };
  const std::string fifteen(15, 'f');
  const std::string fourteen(14, 'f');
  const Case cases[] = {
      {64, {"base", "a", "b"}, qErrNone, "base/a/b"},
      {64, {"base/", "a"}, qErrNone, "base/a"},
      {64, {"base", "/a"}, qErrNone, "base/a"},
      {64, {"base/", "/a"}, qErrNone, "base//a"},
      {64, {"base"}, qErrNone, "base"},
      {64, {"", "a"}, qErrNone, "/a"},
      {16, {fifteen.c_str()}, qErrOverrun, ""},
      {16, {fourteen.c_str()}, qErrNone, fourteen.c_str()},
      // "abcdefgh" + "/" leaves 6 free bytes: a six-character part no longer fits.
      {16, {"abcdefgh", "12345"}, qErrNone, "abcdefgh/12345"},
      {16, {"abcdefgh", "123456"}, qErrOverrun, nullptr},
      {64, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, qErrNone, "1/2/3/4/5/6/7/8/9/10"},
      {64, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}, qErrParam, ""},
      {64, {nullptr}, qErrParam, ""},
  };
  for (const Case& c : cases) {
    // Pads to twelve arguments so the call below always passes the same count; the first padded
    // nullptr ends the list, and for eleven parts that is the twelfth argument.
    std::vector<const char*> args = c.parts;
    args.resize(12, nullptr);
    char buffer[64];
    // The buffer is always 64 bytes even when c.size is smaller; filling it with 'Z' makes a
    // missing terminator show up in the memchr check.
    memset(buffer, 'Z', sizeof(buffer));
    qErr err = qDirectory_BuildPath(buffer, c.size, args[0], args[1], args[2], args[3], args[4], args[5],
                                    args[6], args[7], args[8], args[9], args[10], args[11]);
    // Guards the nullptr first part, since building a std::string from a null pointer is
    // undefined.
    std::string label = std::string(c.parts[0] ? c.parts[0] : "(null)") + " parts=" + std::to_string(c.parts.size());
    EXPECT_EQ(err, c.expected) << label;
    // Whether the call succeeds or fails, a terminator must lie within the first c.size bytes.
    ASSERT_NE(memchr(buffer, '\0', c.size), nullptr) << label;
    if (c.text != nullptr) {
      EXPECT_STREQ(buffer, c.text) << label;
    }
  }
}

// Passing the destination buffer as one of the parts is refused with qErrParam at any position,
// and the buffer is left empty. A null buffer or a size of zero is refused too. JoinPath is the
// two-part form.
TEST(qDirectoryBuildPath, RejectsTheBufferAsAPartAndNullBuffer) {
  char buffer[32] = "abc";
  EXPECT_EQ(qDirectory_BuildPath(buffer, sizeof(buffer), buffer, nullptr), qErrParam);
  strcpy(buffer, "abc");
  EXPECT_EQ(qDirectory_BuildPath(buffer, sizeof(buffer), "x", "y", buffer, nullptr), qErrParam);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(qDirectory_BuildPath(nullptr, 32, "x", nullptr), qErrParam);
  EXPECT_EQ(qDirectory_BuildPath(buffer, 0, "x", nullptr), qErrParam);
  EXPECT_EQ(qDirectory_JoinPath(buffer, sizeof(buffer), "dir", "file"), qErrNone);
  EXPECT_STREQ(buffer, "dir/file");
}

// Returns a pointer to the start of the last match: in "a/b/c" the last "/" is at offset 3. An
// empty needle matches at the start of the text. A missing needle, or one longer than the text,
// gives nullptr.
TEST(backwardsMemcmp, FindsLastOccurrence) {
  const char* text = "a/b/c";
  EXPECT_EQ(backwards_memcmp(text, "/"), text + 3);
  EXPECT_EQ(backwards_memcmp(text, "a/"), text);
  EXPECT_EQ(backwards_memcmp(text, ""), text);
  EXPECT_EQ(backwards_memcmp(text, "x"), nullptr);
  EXPECT_EQ(backwards_memcmp("ab", "abc"), nullptr);
  EXPECT_EQ(backwards_memcmp("", "/"), nullptr);
}

// An existing directory is accepted. Missing intermediate levels are created, and doubled or
// trailing slashes are accepted.
TEST_F(TempDir, EnsureCreatesMissingLevelsAndKeepsExisting) {
  EXPECT_EQ(qDirectory_Ensure(root_.c_str(), 0755), qErrNone);
  EXPECT_EQ(qDirectory_Ensure(Path("a/b").c_str(), 0755), qErrNone);
  EXPECT_TRUE(qDirectory_Exists(Path("a").c_str()));
  EXPECT_TRUE(qDirectory_Exists(Path("a/b").c_str()));
  EXPECT_EQ(qDirectory_Ensure(Path("a//c/d/").c_str(), 0700), qErrNone);
  EXPECT_TRUE(qDirectory_Exists(Path("a/c/d").c_str()));
  struct stat info;
  ASSERT_EQ(stat(Path("a/c").c_str(), &info), 0);
  // The intermediate level "a/c" also gets mode 0700, so the mode applies to every level the call
  // creates and not only the last one; masking with 0777 keeps just the permission bits.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Relative paths work from the working directory.
  char cwd[4096];
  // The runner's directory is saved so it can be restored; later tests and the absolute Path
  // checks do not depend on it.
  ASSERT_EQ(qDirectory_CWD(cwd, sizeof(cwd)), qErrNone);
  ASSERT_EQ(chdir(root_.c_str()), 0);
  EXPECT_EQ(qDirectory_Ensure("rel/x", 0755), qErrNone);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_TRUE(qDirectory_Exists(Path("rel/x").c_str()));
}

// A regular file gives qErrPermission whether it sits in the middle of the path or is the final
// component. Exists is false for a file and for null.
TEST_F(TempDir, EnsureReportsAFileInTheWay) {
  WriteFile("file", "x");
  EXPECT_EQ(qDirectory_Ensure(Path("file/sub").c_str(), 0755), qErrPermission);
  EXPECT_EQ(qDirectory_Ensure(Path("file").c_str(), 0755), qErrPermission);
  EXPECT_EQ(qDirectory_Ensure(nullptr, 0755), qErrParam);
  EXPECT_FALSE(qDirectory_Exists(nullptr));
  EXPECT_FALSE(qDirectory_Exists(Path("file").c_str()));
}

// Each reported path is the given directory joined to the entry name, and "." and ".." are
// included. A dangling symlink cannot be examined and is skipped.
TEST_F(TempDir, ListGivesEveryEntryWithSizeAndKind) {
  WriteFile("f", "12345");
  ASSERT_EQ(qDirectory_Ensure(Path("d").c_str(), 0755), qErrNone);
  ASSERT_EQ(symlink("/nonexistent/target", Path("dangling").c_str()), 0);
  std::vector<std::pair<std::string, qDirectoryListData>> seen;
  ASSERT_EQ(qDirectory_List(root_.c_str(), Collect, &seen), qErrNone);
  std::vector<std::string> names;
  for (auto& s : seen) names.push_back(s.first);
  // Sorted because the listing order is not fixed.
  std::sort(names.begin(), names.end());
  // The dangling link cannot be examined and is skipped.
  EXPECT_EQ(names, (std::vector<std::string>{Path("."), Path(".."), Path("d"), Path("f")}));
  for (auto& s : seen) {
    if (s.first == Path("f")) {
      EXPECT_EQ(s.second.size, 5);
      EXPECT_EQ(s.second.isDirectory, 0);
    }
    if (s.first == Path("d")) {
      EXPECT_EQ(s.second.isDirectory, 1);
    }
  }
  int calls = 0;
  EXPECT_EQ(qDirectory_List(root_.c_str(), StopAfterFirst, &calls), qErrNone);
  EXPECT_EQ(calls, 1);
  // A missing directory gives qErrNotFound; entries added to seen are not checked here.
  EXPECT_EQ(qDirectory_List(Path("missing").c_str(), Collect, &seen), qErrNotFound);
}

// Delete removes only an empty directory and gives qErrUnknown otherwise. DeleteTree removes
// recursively. A missing path gives qErrUnknown here, unlike List's qErrNotFound.
TEST_F(TempDir, DeleteAndDeleteTree) {
  ASSERT_EQ(qDirectory_Ensure(Path("t/a/b").c_str(), 0755), qErrNone);
  WriteFile("t/a/b/f", "x");
  WriteFile("t/g", "y");
  ASSERT_EQ(qDirectory_Ensure(Path("outside").c_str(), 0755), qErrNone);
  WriteFile("outside/keep", "z");
  // The link inside t points at outside, so following it during deletion would remove
  // outside/keep.
  ASSERT_EQ(symlink(Path("outside").c_str(), Path("t/link").c_str()), 0);

  EXPECT_EQ(qDirectory_Delete(Path("t").c_str()), qErrUnknown);  // not empty
  EXPECT_EQ(qDirectory_DeleteTree(Path("t").c_str()), qErrNone);
  EXPECT_FALSE(qDirectory_Exists(Path("t").c_str()));
  // A link to a directory is removed, not followed.
  EXPECT_EQ(access(Path("outside/keep").c_str(), F_OK), 0);
  EXPECT_EQ(qDirectory_Delete(Path("outside").c_str()), qErrUnknown);
  EXPECT_EQ(qDirectory_DeleteTree(Path("missing").c_str()), qErrUnknown);
  ASSERT_EQ(qDirectory_Ensure(Path("empty").c_str(), 0755), qErrNone);
  EXPECT_EQ(qDirectory_Delete(Path("empty").c_str()), qErrNone);
}

// The result must match getcwd. A two-byte buffer gives qErrParam, not qErrOverrun.
TEST(qDirectory, CwdAndExecutablePath) {
  char buffer[4096];
  ASSERT_EQ(qDirectory_CWD(buffer, sizeof(buffer)), qErrNone);
  char expected[4096];
  ASSERT_NE(getcwd(expected, sizeof(expected)), nullptr);
  EXPECT_STREQ(buffer, expected);
  char tiny[2];
  EXPECT_EQ(qDirectory_CWD(tiny, sizeof(tiny)), qErrParam);

  ASSERT_EQ(qDirectory_ExecutableFilePath(buffer, sizeof(buffer)), qErrNone);
  EXPECT_NE(strstr(buffer, "qdirectory_test"), nullptr) << buffer;
  // A short buffer is cut and still terminated.
  char shortBuffer[5];
  // The executable path is cut to size minus one characters and still gives qErrNone, unlike the
  // home-directory call, which reports qErrOverrun.
  ASSERT_EQ(qDirectory_ExecutableFilePath(shortBuffer, sizeof(shortBuffer)), qErrNone);
  EXPECT_EQ(strlen(shortBuffer), 4u);
  // The short result must equal the first four characters of the full path.
  EXPECT_EQ(std::string(buffer, 4), shortBuffer);
}

// The passwd entry wins over HOME, so HOME is set to another path to show it is ignored. The test
// is skipped when the user has no entry.
TEST(qDirectoryHome, PasswordDatabaseComesFirst) {
  struct passwd* entry = getpwuid(getuid());
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == '\0') GTEST_SKIP() << "no passwd entry";
  std::string pwDir = entry->pw_dir;
  const char* saved = getenv("HOME");
  std::string savedHome = saved ? saved : "";
  setenv("HOME", "/somewhere/else", 1);
  char buffer[4096];
  qErr err = qDirectory_GetHomeDirectory(buffer, sizeof(buffer));
  // HOME is restored before any assertion, so a failure cannot leak the change to later tests.
  if (saved) setenv("HOME", savedHome.c_str(), 1); else unsetenv("HOME");
  ASSERT_EQ(err, qErrNone);
  EXPECT_EQ(pwDir, buffer);

  // A buffer of length plus one fits exactly, with no extra byte needed.
  std::vector<char> exact(pwDir.size() + 1);
  EXPECT_EQ(qDirectory_GetHomeDirectory(exact.data(), exact.size()), qErrNone);
  EXPECT_EQ(pwDir, exact.data());
  std::vector<char> small(pwDir.size(), 'Z');
  // One byte short gives qErrOverrun and leaves an empty string.
  EXPECT_EQ(qDirectory_GetHomeDirectory(small.data(), small.size()), qErrOverrun);
  EXPECT_EQ(small[0], '\0');
  EXPECT_EQ(qDirectory_GetHomeDirectory(nullptr, 10), qErrParam);
}

// A user without a passwd entry falls back to HOME; without HOME there is nothing to report.
TEST(qDirectoryHome, FallsBackToHomeThenReportsNotFound) {
  // setuid to an unrelated uid needs root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user without a passwd entry";
  uid_t uid = 0;
  // Scans uids 60000 to 60099 for one without a passwd entry; uid stays 0 when none is free, since
  // root is outside the range.
  for (uid_t candidate = 60000; candidate < 60100; ++candidate) {
    if (getpwuid(candidate) == nullptr) {
      uid = candidate;
      break;
    }
  }
  if (uid == 0) GTEST_SKIP() << "no free uid";
  // The fork confines setuid and the HOME changes to the child; each failing step exits with its
  // own code from 10 to 16, and the parent expects 0.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // _exit keeps the child from running the test framework's exit handlers.
    if (setuid(uid) != 0) _exit(10);
    char buffer[64];
    setenv("HOME", "/home/fallback", 1);
    if (qDirectory_GetHomeDirectory(buffer, sizeof(buffer)) != qErrNone) _exit(11);
    if (strcmp(buffer, "/home/fallback") != 0) _exit(12);
    char small[8];
    // "/home/fallback" is 14 characters and does not fit in 8 bytes, so the HOME fallback also
    // reports qErrOverrun.
    if (qDirectory_GetHomeDirectory(small, sizeof(small)) != qErrOverrun) _exit(13);
    // An empty HOME counts as missing, just as an unset HOME does.
    setenv("HOME", "", 1);
    if (qDirectory_GetHomeDirectory(buffer, sizeof(buffer)) != qErrNotFound) _exit(14);
    unsetenv("HOME");
    if (qDirectory_GetHomeDirectory(buffer, sizeof(buffer)) != qErrNotFound) _exit(15);
    // On qErrNotFound the buffer is left empty.
    if (buffer[0] != '\0') _exit(16);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
