// The update server's answers read from their text: every kind of answer against well-formed,
// short, odd and refused texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/ServerAnswers.h"

namespace {

// build and firmware are the values the parse must leave, which are empty when it fails.
struct QueryCase {
  const char* name;
  std::string body;
  bool ok;
  std::string build, firmware;
};

TEST(ServerAnswers, Query) {
  // In every case IsOk must agree with ParseQuery's result. "ok" must begin the body; empty lines
  // are skipped, and the next two lines give the build and the firmware id. The NUL case is split
  // as "\0" "00" so the two zeros stay digits, and the length 13 keeps the NUL inside the body.
  const std::vector<QueryCase> cases = {
      {"build and firmware", "ok\n1300\nstd\n", true, "1300", "std"},
      {"carriage returns end the firmware id", "ok\r\n1300\nstd\r\n", true, "1300", "std"},
      {"empty lines are skipped", "ok\n\n\n1300\n\nbeta\n", true, "1300", "beta"},
      {"no values", "ok\n", true, "", ""},
      {"an error answer", "error unknown module\n1300\n", false, "", ""},
      {"empty", "", false, "", ""},
      {"\"ok\" must start the first line", " ok\n1300\n", false, "", ""},
      {"text after a NUL is not read", std::string("ok\n13\0" "00\nstd\n", 13), true, "13", ""},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string build, firmware;
    EXPECT_EQ(answers::ParseQuery(c.body, build, firmware), c.ok);
    EXPECT_EQ(build, c.build);
    EXPECT_EQ(firmware, c.firmware);
    EXPECT_EQ(answers::IsOk(c.body), c.ok);
  }
}

// The image line keeps its carriage return, and only the newline is removed. An error answer
// leaves the image empty.
TEST(ServerAnswers, ImageAndToken) {
  std::string image;
  EXPECT_TRUE(answers::ParseImage("ok\nYmlyZA==\r\n", image));
  EXPECT_EQ(image, "YmlyZA==\r") << "the caller drops carriage returns";
  image.clear();
  EXPECT_FALSE(answers::ParseImage("error no build\nYmlyZA==\n", image));
  EXPECT_EQ(image, "");

  struct TokenCase {
    const char* name;
    std::string body;
    bool ok;
    std::string token;
  };
  // A token needs three dot-separated parts of at least two characters each, and a carriage return
  // ends it. The line output is not checked.
  const std::vector<TokenCase> tokens = {
      {"three parts", "ok\naa.bbb.cc\n", true, "aa.bbb.cc"},
      {"the signature ends at a carriage return", "ok\naa.bb.cc\r\n", true, "aa.bb.cc"},
      {"a part of one character", "ok\na.bb.cc\n", false, ""},
      {"two parts", "ok\naa.bb\n", false, ""},
      {"no token line", "ok\n", false, ""},
      {"an error answer", "error\naa.bb.cc\n", false, ""},
  };
  for (const TokenCase& c : tokens) {
    SCOPED_TRACE(c.name);
    std::string token, line;
    EXPECT_EQ(answers::ParseToken(c.body, token, line), c.ok);
    EXPECT_EQ(token, c.token);
  }
}

// Each line splits at ';' into build and version, and the whole line is kept. A carriage return
// ends the version, and fields after the second are ignored. A line without ';' such as "1400"
// keeps an empty version, while "xy" and ";;" are skipped.
TEST(ServerAnswers, BuildList) {
  std::vector<answers::BuildLine> builds;
  ASSERT_TRUE(answers::ParseBuildList("ok\n1250;2.10.4\nxy\n1300;2.11.0\r\n1400\n;;\n1200;9.9.9;extra\n", builds));
  ASSERT_EQ(builds.size(), 4u) << "short lines and lines without a build are skipped";
  EXPECT_EQ(builds[0].build, "1250");
  EXPECT_EQ(builds[0].version, "2.10.4");
  EXPECT_EQ(builds[1].version, "2.11.0");
  EXPECT_EQ(builds[2].build, "1400");
  EXPECT_EQ(builds[2].version, "");
  EXPECT_EQ(builds[3].line, "1200;9.9.9;extra");
  EXPECT_EQ(builds[3].version, "9.9.9");
  builds.clear();
  EXPECT_FALSE(answers::ParseBuildList("error unknown module\n1250;2.10.4\n", builds));
  EXPECT_TRUE(builds.empty());
}

// The serial is read as hex. The build is decimal or 0x-prefixed hex, so 0x4B0 gives 1200. A
// missing line, or an error answer, leaves the caller's starting values of 5 and 7. The lines
// output is not checked.
TEST(ServerAnswers, Recovery) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    unsigned serial, build;
  };
  const std::vector<Case> cases = {
      {"serial and build", "ok\n40F5849A\n1200\n", true, 0x40F5849A, 1200},
      {"a hexadecimal build", "ok\n40F5849A\n0x4B0\n", true, 0x40F5849A, 1200},
      {"no build line keeps the build", "ok\n40F5849A\n", true, 0x40F5849A, 7},
      {"nothing after ok keeps both", "ok\n", true, 5, 7},
      {"an unknown fingerprint", "error unknown fingerprint\n", false, 5, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned serial = 5, build = 7;
    std::vector<std::string> lines;
    EXPECT_EQ(answers::ParseRecovery(c.body, serial, build, lines), c.ok);
    EXPECT_EQ(serial, c.serial);
    EXPECT_EQ(build, c.build);
  }
}

}  // namespace
