/*
 * Tests a store of KEY=value lines in a settings file: parsing on load, merging with entries
 * already held, typed getters, and Add with its modified flag. Saving is checked too: byte-ordered
 * output, an UPDATED_TIME line added only when something changed, a default file name, and failed
 * writes that leave the old file and flag as they were. Each test works in a ScratchDir, and
 * LogCapture collects the store's debug messages for exact comparison. Helpers split file text
 * into lines, list directory entries and check ctime-shaped timestamps.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "store/KeyValueStore.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"

using Entries = std::map<std::string, std::string>;

namespace {

// Splits on '\n' and records a test failure when the text does not end with a line feed, in which
// case the trailing piece is dropped. Empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "file does not end with a line feed";
  return lines;
}

std::vector<std::string> DirectoryNames(const std::string& path) {
  std::vector<std::string> names;
  qDirectory_List(
      path.c_str(),
      [](const qDirectoryListData* entry, void* context) {
        std::string p = entry->path;
        std::string name = p.substr(p.rfind('/') + 1);
        // Keeps only the last path component and skips the "." and ".." entries. The names are
        // sorted so that comparisons do not depend on listing order.
        if (name != "." && name != "..") static_cast<std::vector<std::string>*>(context)->push_back(name);
        return true;
      },
      &names);
  std::sort(names.begin(), names.end());
  return names;
}

// The ctime() layout: "Www Mmm dd hh:mm:ss yyyy" (day padded with a blank).
bool IsTimeStamp(const std::string& text) {
  // In the pattern, 'A' is an upper-case letter, 'a' a lower-case one and '9' a digit. '_' is a
  // blank or 1 to 3 for the day's tens place, and any other character must match itself. "Mon Jan
  // 2 03:04:05 2006" fits its 24 characters.
  const std::string shape = "Aaa Aaa _9 99:99:99 9999";
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    char c = text[i];
    bool ok = shape[i] == 'A' ? (c >= 'A' && c <= 'Z')
              : shape[i] == 'a' ? (c >= 'a' && c <= 'z')
              : shape[i] == '9' ? (c >= '0' && c <= '9')
              : shape[i] == '_' ? (c == ' ' || (c >= '1' && c <= '3'))
                                : c == shape[i];
    if (!ok) return false;
  }
  return true;
}

time_t Parse(const std::string& stamp) {
  struct tm parts = {};
  strptime(stamp.c_str(), "%a %b %d %H:%M:%S %Y", &parts);
  // tm_isdst of -1 lets mktime work out daylight saving itself, so two stamps taken a second apart
  // compare correctly.
  parts.tm_isdst = -1;
  return mktime(&parts);
}

}  // namespace

TEST(KeyValueStore, LoadParsesLines) {
  struct Case {
    const char* name;
    std::string text;
    Entries expected;
  };
  // Only a '#' in the first column starts a comment, and keys and values are trimmed. A line too
  // long for the buffer stops the whole load, while "K=" plus 2044 characters and a line feed
  // (2047 bytes) still fits. A NUL byte cuts only its own line's value; the next line is still
  // read.
  const std::vector<Case> cases = {
      {"blanks and second equals", "   key one  =  a = b  \t\n", {{"key one", "a = b"}}},
      {"crlf", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"comment and short lines", "#X=1\n\nab\nY=\n", {{"Y", ""}}},
      {"blank before hash is a key", " #K=v\n", {{"#K", "v"}}},
      {"last line wins", "K=1\nK=2\n", {{"K", "2"}}},
      {"no line feed at the end", "K=1\nL=2", {{"K", "1"}, {"L", "2"}}},
      {"line without equals ignored", "JUSTAKEY\nK=1\n", {{"K", "1"}}},
      {"empty key ignored", "=value\n  = v\nK=1\n", {{"K", "1"}}},
      {"case matters", "a=1\nA=2\n", {{"a", "1"}, {"A", "2"}}},
      {"value with inner blanks", "DATE=Mon Jan  2 03:04:05 2006\n", {{"DATE", "Mon Jan  2 03:04:05 2006"}}},
      {"too long line ends the load", "K=1\n" + std::string(3000, 'x') + "=y\nL=2\n", {{"K", "1"}}},
      {"longest line that fits", "K=" + std::string(2044, 'v') + "\nL=2\n",
       {{"K", std::string(2044, 'v')}, {"L", "2"}}},
      {"nul byte ends the text", std::string("K=ab\0cd\nL=2\n", 12), {{"K", "ab"}, {"L", "2"}}},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh directory so that no entries carry over.
    ScratchDir dir;
    dir.Write(".settings", c.text);
    KeyValueStore store((dir / ".settings").c_str());
    EXPECT_EQ(store.Entries(), c.expected) << c.name;
    EXPECT_FALSE(store.IsModified()) << c.name;
    EXPECT_EQ(store.FileName(), dir / ".settings");
    EXPECT_EQ(dir.Read(".settings"), c.text) << c.name << ": loading must not rewrite the file";
  }
}

// Load merges: a key found in the file takes the file's value, other held keys stay, and the
// result counts as unmodified.
TEST(KeyValueStore, LoadKeepsEntriesNotInTheFile) {
  ScratchDir dir;
  dir.Write("s", "A=file\n");
  KeyValueStore store;
  store.Add("A", "memory");
  store.Add("B", "memory");
  store.Load((dir / "s").c_str());
  EXPECT_EQ(store.Entries(), (Entries{{"A", "file"}, {"B", "memory"}}));
  EXPECT_FALSE(store.IsModified());
}

TEST(KeyValueStore, Getters) {
  ScratchDir dir;
  dir.Write("s", "LATEST_DOWNLOAD=1234.bird\nWORD=true\nTWO=2\nHEX=BEEF\nHEX0X=0xBEEF\nPI=3.25\nEMPTY=\n"
                 "NEG=-7\nBIG=99999999999\nINTMAX=2147483647\nINTMIN=-2147483648\nOVER=2147483648\n"
                 "BUILD=4294967295.bird\nBUILD33=4294967296.bird\nHEXBIG=0x100000000\n");
  KeyValueStore store((dir / "s").c_str());
  EXPECT_EQ(store.GetInt("LATEST_DOWNLOAD", -1), 1234);
  EXPECT_EQ(store.GetInt("NEG", 0), -7);
  // A number that does not fit is no number: never cut or clamped to another value.
  EXPECT_EQ(store.GetInt("BIG", 5), 0);
  EXPECT_EQ(store.GetInt("INTMAX", 0), 2147483647);
  EXPECT_EQ(store.GetInt("INTMIN", 0), -2147483647 - 1);
  EXPECT_EQ(store.GetInt("OVER", 5), 0);
  // The digits before ".bird" are parsed. 4294967295 fits in 32 bits, one more gives 0, and a
  // negative value gives 0 as well.
  EXPECT_EQ(store.GetUnsigned("BUILD", 5), 4294967295u);
  EXPECT_EQ(store.GetUnsigned("BUILD33", 5), 0u);
  EXPECT_EQ(store.GetUnsigned("NEG", 5), 0u);
  EXPECT_EQ(store.GetUnsigned("LATEST_DOWNLOAD", 0), 1234u);
  EXPECT_EQ(store.GetHex("HEXBIG", 5), 0u);
  // GetBOOL reads a number: any nonzero number is true, the word "true" reads false, and an empty
  // value keeps the default.
  EXPECT_TRUE(store.GetBOOL("BIG", false));
  EXPECT_EQ(store.GetInt("EMPTY", 42), 42);
  EXPECT_FALSE(store.GetBOOL("WORD", true));
  EXPECT_TRUE(store.GetBOOL("TWO", false));
  EXPECT_TRUE(store.GetBOOL("EMPTY", true));
  // Hex text is accepted with or without the 0x prefix: BEEF is 48879.
  EXPECT_EQ(store.GetHex("HEX", 0), 48879u);
  EXPECT_EQ(store.GetHex("HEX0X", 0), 48879u);
  EXPECT_DOUBLE_EQ(store.GetDouble("PI", 0), 3.25);
  EXPECT_STREQ(store["TWO"], "2");
  EXPECT_STREQ(store["EMPTY"], "");
  EXPECT_EQ(store.GetString("EMPTY", "dflt"), "");
  EXPECT_EQ(store.GetString("NOPE", "dflt"), "dflt");
  EXPECT_EQ(store.GetString("NOPE", nullptr), "");
  // operator[] returns nullptr for an absent key but "" for a key with an empty value.
  EXPECT_EQ(store["NOPE"], nullptr);
  EXPECT_EQ(store.Entries().count("NOPE"), 0u) << "GetString and [] never add";
  EXPECT_FALSE(store.IsModified());

  // Numeric getters insert the missing key, unmodified, and the next save writes "KEY=".
  EXPECT_EQ(store.GetInt("MISSING_INT", 5), 5);
  EXPECT_EQ(store.GetHex("MISSING_HEX", 6), 6u);
  EXPECT_TRUE(store.GetBOOL("MISSING_BOOL", true));
  EXPECT_DOUBLE_EQ(store.GetDouble("MISSING_DBL", 1.5), 1.5);
  EXPECT_STREQ(store["MISSING_INT"], "");
  EXPECT_FALSE(store.IsModified());
  store.Save(nullptr);
  std::string text = dir.Read("s");
  for (const char* line : {"\nMISSING_INT=\n", "\nMISSING_HEX=\n", "\nMISSING_BOOL=\n", "\nMISSING_DBL=\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // UPDATED_TIME is written only when the store was modified, and inserting missing keys through
  // the getters does not count.
  EXPECT_EQ(text.find("UPDATED_TIME"), std::string::npos) << "nothing was modified";
}

TEST(KeyValueStore, AddFormatsAndTracksModification) {
  KeyValueStore store;
  EXPECT_TRUE(store.Add("I", 7));
  EXPECT_TRUE(store.IsModified());
  // The failed save leaves the modified flag set, so a later save still writes.
  EXPECT_FALSE(store.Save("/nonexistent-dir/x"));  // fails: the flag stays
  EXPECT_TRUE(store.IsModified());

  ScratchDir dir;
  EXPECT_TRUE(store.Save((dir / "s").c_str()));
  EXPECT_FALSE(store.IsModified());
  EXPECT_TRUE(store.Add("I", 7));
  // Adding a value equal to the stored one returns true but leaves the flag clear; a different
  // value sets it.
  EXPECT_FALSE(store.IsModified()) << "same value again";
  store.Add("I", 8);
  EXPECT_TRUE(store.IsModified());

  KeyValueStore formats;
  formats.Add("D", 2.5);
  formats.AddHex("H", 0xBEEF);
  formats.Add("S", std::string("text = with blanks"));
  formats.Add("N", static_cast<const char*>(nullptr));
  formats.Add("M", -12);
  EXPECT_EQ(formats.Entries(),
            (Entries{{"D", "2.500000"}, {"H", "0x0000BEEF"}, {"S", "text = with blanks"}, {"N", ""}, {"M", "-12"}}));

  // An empty value on an absent key changes nothing that a file would show.
  KeyValueStore empty;
  empty.Add("E", "");
  EXPECT_FALSE(empty.IsModified());
  EXPECT_STREQ(empty["E"], "");

  KeyValueStore other;
  other.Add("D", "replaced");
  other.Add("Z", "new");
  KeyValueStore target;
  target.Add("D", "old");
  target.Save((dir / "t").c_str());
  // Adding another store copies every entry into this one, replacing D and adding Z.
  EXPECT_TRUE(target.Add(other));
  EXPECT_TRUE(target.IsModified());
  EXPECT_STREQ(target["D"], "replaced");
  EXPECT_STREQ(target["Z"], "new");
  target.Save(nullptr);
  // Clear empties the table and marks it modified, even right after a save.
  EXPECT_TRUE(target.Clear());
  EXPECT_TRUE(target.IsModified());
  EXPECT_TRUE(target.Entries().empty());

  KeyValueStore copy = formats;
  EXPECT_EQ(copy.Entries(), formats.Entries());
  EXPECT_EQ(copy.IsModified(), formats.IsModified());
}

// Reading never writes: a missing file reads as empty, and only a save makes it.
TEST(KeyValueStore, MissingFileReadsAsEmptyAndIsNotMade) {
  ScratchDir dir;
  LogCapture log(DEBUG_Attributes);
  KeyValueStore store((dir / ".settings").c_str());
  EXPECT_FALSE(store.IsModified());
  EXPECT_FALSE(store.FileFound());
  EXPECT_TRUE(store.Entries().empty());
  // The 2 in parentheses is errno ENOENT for the absent file.
  EXPECT_TRUE(log.Contains("Attibutes: Error - cannot open attributes file: '" + (dir / ".settings") + "' (2)\n"))
      << log.Text();
  EXPECT_FALSE(std::filesystem::exists(dir / ".settings"));

  store.Add(KeyValueStore::KEY_CREATED_TIME, KeyValueStore::TimeStamp());
  ASSERT_TRUE(store.Save(nullptr));
  auto lines = Lines(dir.Read(".settings"));
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_EQ(lines[0].rfind("CREATED_TIME=", 0), 0u);
  ASSERT_EQ(lines[1].rfind("UPDATED_TIME=", 0), 0u);
  // "CREATED_TIME=" and "UPDATED_TIME=" are both 13 characters long, so substr(13) leaves just the
  // stamp.
  std::string created = lines[0].substr(13), updated = lines[1].substr(13);
  EXPECT_TRUE(IsTimeStamp(created)) << created;
  EXPECT_TRUE(IsTimeStamp(updated)) << updated;
  // Both stamps come from the same run, so they may differ by at most one second.
  EXPECT_LE(std::abs(difftime(Parse(updated), Parse(created))), 1.0);
  EXPECT_EQ(created.size(), 24u);
  EXPECT_STREQ(store[KeyValueStore::KEY_CREATED_TIME], created.c_str());

  // Entries held before a load of a missing file stay, unwritten.
  ScratchDir other;
  KeyValueStore held;
  held.Add("A_FIRST", "1");
  held.Load((other / ".settings").c_str());
  EXPECT_STREQ(held["A_FIRST"], "1");
  EXPECT_FALSE(std::filesystem::exists(other / ".settings"));
}

TEST(KeyValueStore, SaveWithoutNameUsesDefaultInWorkingDirectory) {
  ScratchDir dir;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  // Working inside the scratch directory makes the default ".settings" land there. The old
  // directory is restored before any further assertion can return early.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  LogCapture log(DEBUG_Attributes);
  KeyValueStore store;
  store.Save(nullptr);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(log.Text(), "Attibutes: no filename given for attributes, using default:[.settings]\n");
  EXPECT_EQ(store.FileName(), ".settings");
  struct stat info;
  ASSERT_EQ(stat((dir / ".settings").c_str(), &info), 0);
  // An unmodified, empty store saves an empty file, with no UPDATED_TIME line.
  EXPECT_EQ(info.st_size, 0);
}

TEST(KeyValueStore, SaveWritesKeysInByteOrder) {
  ScratchDir dir;
  KeyValueStore store;
  store.Add("LATEST_DOWNLOAD", "1234.bird");
  store.Add("lower", "x");
  store.Add("LAST_DOWNLOAD_DATE", "d");
  store.Add("Z", "z");
  store.Save((dir / "s").c_str());
  auto lines = Lines(dir.Read("s"));
  ASSERT_EQ(lines.size(), 5u);
  // In byte order, 'S' < 'T' puts LAST_ before LATEST_, and upper case sorts before lower case, so
  // "Z" comes before "lower". UPDATED_TIME falls between them.
  EXPECT_EQ(lines[0], "LAST_DOWNLOAD_DATE=d");
  EXPECT_EQ(lines[1], "LATEST_DOWNLOAD=1234.bird");
  EXPECT_EQ(lines[2].rfind("UPDATED_TIME=", 0), 0u);
  EXPECT_EQ(lines[3], "Z=z");
  EXPECT_EQ(lines[4], "lower=x");
  // Only the settings file is there: no temporary file is left behind.
  EXPECT_EQ(DirectoryNames(dir.path()), std::vector<std::string>{"s"});

  KeyValueStore reloaded((dir / "s").c_str());
  // Reading the saved file back gives the same table, including the added UPDATED_TIME.
  EXPECT_EQ(reloaded.Entries(), store.Entries());
}

TEST(KeyValueStore, FailedSaveLeavesTheOldFileWhole) {
  ScratchDir dir;
  dir.Write("s", "OLD=1\n");
  // A non-default mode lets the end of the test check that saving keeps permissions.
  chmod((dir / "s").c_str(), 0640);

  // A target that cannot be replaced: the temporary file goes away again.
  ASSERT_EQ(mkdir((dir / "blocked").c_str(), 0755), 0);
  dir.Write("blocked/inner", "x");
  KeyValueStore store;
  store.Add("K", "v");
  LogCapture log(DEBUG_Attributes);
  EXPECT_FALSE(store.Save((dir / "blocked").c_str()));
  // A directory cannot be opened for writing, so the save fails with errno 21, EISDIR.
  EXPECT_TRUE(log.Contains("Attibutes: Error - cannot open attributes file for writting: '" + (dir / "blocked") +
                           "' (21)\n"))
      << log.Text();
  EXPECT_TRUE(store.IsModified());
  EXPECT_EQ(DirectoryNames(dir.path()), (std::vector<std::string>{"blocked", "s"}));

  // A full disk (file size limit) in the middle of the write.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {64, 64};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    KeyValueStore big;
    big.Add("K", std::string(500, 'v').c_str());
    const bool saved = big.Save((dir / "s").c_str());
    // _exit skips the parent's test teardown in the child. Exit code 0 means the save failed and
    // the flag stayed set, 1 means otherwise, and 2 means the limit could not be set.
    _exit(!saved && big.IsModified() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed save must leave the table modified";
  // The old content is still whole and no temporary file is left beside it.
  EXPECT_EQ(dir.Read("s"), "OLD=1\n");
  EXPECT_EQ(DirectoryNames(dir.path()), (std::vector<std::string>{"blocked", "s"}));

  // A successful save keeps the file's permissions.
  KeyValueStore ok((dir / "s").c_str());
  ok.Add("NEW", 2);
  ok.Save(nullptr);
  struct stat info;
  ASSERT_EQ(stat((dir / "s").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  // NEW sorts before OLD, and the loaded OLD entry is written back along with the new one.
  EXPECT_NE(dir.Read("s").find("NEW=2\nOLD=1\n"), std::string::npos);
}
