// -B, -L, -G and -J from end to end: the Updater program against the reference update server
// on loopback, over HTTP and over HTTPS with a throwaway certificate authority.
#include <gtest/gtest.h>

#include <chrono>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "server/Base64.h"
#include "support/device/FileText.h"
#include "support/device/Subprocess.h"
#include "support/ServerSuite.h"
#include "support/UpdateServer.h"

namespace {

// Serial of the catalog module added in SetUpTestSuite. Its builds 1 to 3 are broken in different
// ways and build 4 is good. Tests pass it to -d as the eight-digit text "0BADB0D5".
const unsigned kBadSerial = 0x0BADB0D5;

// ctime() text without its line feed, e.g. "Fri Dec 11 15:54:41 2026".
bool is_time_stamp(const std::string& t) {
  // The ctime layout is "Www Mmm dd hh:mm:ss yyyy", always 24 characters. Each position below is
  // checked against that layout, and the first character that does not fit ends the check.
  if (t.size() != 24) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    bool ok;
    // Positions 3, 7, 10 and 19 separate the weekday, month, day, time and year. Positions 13 and
    // 16 split hours, minutes and seconds.
    if (i == 3 || i == 7 || i == 10 || i == 19) {
      ok = c == ' ';
    } else if (i == 13 || i == 16) {
      ok = c == ':';
    } else if (i < 3 || (i > 3 && i < 7)) {
      // Positions 0 to 2 hold the weekday and 4 to 6 hold the month, letters only.
      ok = isalpha(static_cast<unsigned char>(c));
    } else if (i == 8) {
      // ctime pads a one-digit day with a space, as in "Dec  1", so position 8 may be blank.
      // Position 9 must still be a digit.
      ok = c == ' ' || isdigit(static_cast<unsigned char>(c));
    } else {
      ok = isdigit(static_cast<unsigned char>(c));
    }
    if (!ok) return false;
  }
  return true;
}

// Three dot-separated Base64url parts of two characters or more.
bool is_token(const std::string& token) {
  // n dots make n+1 parts, so the count starts at 1. run counts the characters of the current
  // part. For "ab.cd.ef", each dot sees a run of 2, and the loop ends with 3 parts and a run of 2.
  // "ab..cd" fails at the second dot, where the run is 0.
  size_t parts = 1, run = 0;
  for (char c : token) {
    if (c == '.') {
      if (run < 2) return false;
      ++parts;
      run = 0;
    } else if (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
      ++run;
    } else {
      return false;
    }
  }
  // No dot closes the last part, so its length is checked here.
  return parts == 3 && run >= 2;
}

// One ServerSuite is shared by every test of the suite, so server state such as its request log
// carries from test to test. Each test gets a fresh home, and with it an empty update store.
class BuildCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_.Start([](const std::string& catalog) {
      MakeDemoCatalog(catalog);
      // A module whose images are broken in different ways, and one good build.
      CatalogWriter writer(catalog);
      // Build 4 is a byte copy of the demo module's build 1250. The -L listing later reports it as
      // 2.10.4, the image's own version, not the "1.0.3" given to the catalog.
      const std::string good = ReadFile(catalog + "/devices/40F5849A/1250.bird");
      const std::string notBird = "plain text, no firmware";
      // A short prefix followed by bytes that are no zlib stream. Build 3 must fail the BIRD
      // check, not the Base64 one.
      const std::string brokenBody = std::string("bird\x01\x01", 6) + "no zlib stream here";
      // Build 1 gets no file image. It gets the encoded text below instead, and the '*' in that
      // text makes it invalid Base64.
      writer.AddBuild(kBadSerial, 1, "1.0.0", nullptr);
      writer.AddEncodedImage(kBadSerial, 1, "bm90*QmFzZTY0");
      writer.AddBuild(kBadSerial, 2, "1.0.1", &notBird);
      writer.AddBuild(kBadSerial, 3, "1.0.2", &brokenBody);
      writer.AddBuild(kBadSerial, 4, "1.0.3", &good);
      // Build 4 is the newest, so a -G without -b downloads the good image.
      writer.SetNewest(kBadSerial, 4, "std");
    }, true);
  }
  static void TearDownTestSuite() { suite_.Stop(); }
  void SetUp() override {
    ASSERT_TRUE(suite_.Ready());
    // Each test gets a new home, so no test sees another test's downloads or .settings.
    home_ = MakeTempDir();
  }
  void TearDown() override { RemoveTree(home_); }

  // Runs Updater with a store under a temporary home and the given server.
  ProcessResult Run(std::vector<std::string> args, const std::string& url, std::vector<std::string> env = {}) {
    // -i puts the store under the temporary home, and -u chooses which server the program talks
    // to.
    std::vector<std::string> argv{UpdateServer::UpdaterBinary(), "-i", home_ + "/.quorvan", "-u", url};
    argv.insert(argv.end(), args.begin(), args.end());
    // Defaults first: the caller's settings override them.
    std::vector<std::string> environment{"HOME=" + home_, "no_proxy=*", "CURL_CA_BUNDLE"};
    environment.insert(environment.end(), env.begin(), env.end());
    // The stall test checks that this 120 limit was never reached (timedOut stays false).
    return RunProcess(argv, environment, 120);
  }
  // Without an explicit URL, the shared plain HTTP server is used.
  ProcessResult Run(std::vector<std::string> args) { return Run(std::move(args), suite_.http->url()); }

  // This is the path where Updater keeps files for one serial:
  // <home>/.quorvan/updater/<serial>/<name>.
  std::string Stored(const std::string& serial, const std::string& name) const {
    return home_ + "/.quorvan/updater/" + serial + "/" + name;
  }
  // This is the server-side copy of the same image. Downloads are compared to it byte for byte.
  std::string Catalog(const std::string& serial, const std::string& name) const {
    return suite_.dir + "/catalog/devices/" + serial + "/" + name;
  }

  static ServerSuite suite_;
  std::string home_;
};
ServerSuite BuildCommands::suite_;

const char kVersionLine[] = "Updater (Version: 1.0.0 2026-12-11)\n";
const char kDemoBuildList[] =
    "Build List for device [40F5849A]:\n\n"
    "Build          \tVersion        \n"
    "1300           \t2.11.0         \n"
    "1250           \t2.10.4         \n"
    "1200           \t2.10.3         \n";

TEST_F(BuildCommands, ListBuildsOverHttpAndHttps) {
  ProcessResult r = Run({"-B", "-d", "40F5849A"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kVersionLine) + kDemoBuildList);
  EXPECT_EQ(r.err, "");

  // The bundle points curl at the throwaway CA, so the server's certificate verifies and the
  // output matches the HTTP run exactly.
  r = Run({"-B", "-d", "40F5849A"}, suite_.https->url(), {"CURL_CA_BUNDLE=" + suite_.pki->caCert});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kVersionLine) + kDemoBuildList);

  // For an unknown serial, the message goes to standard output, the error goes to standard error,
  // and the exit code is 1.
  r = Run({"-B", "-d", "12345678"});
  EXPECT_EQ(r.exitCode, 1);  // the server refused: a failure, not an empty list
  EXPECT_EQ(r.out, std::string(kVersionLine) + "No builds found for device [12345678]\n");
  EXPECT_EQ(r.err, "Failed to retrieve builds for 12345678\n");
}

TEST_F(BuildCommands, UntrustedHttpsServerIsRefused) {
  // Later searches start at this offset, so requests from earlier tests are not counted.
  const size_t logBefore = suite_.https->Log().size();  // other tests of the suite share the server
  // There is no CA bundle here, so certificate verification fails.
  const ProcessResult list = Run({"-B", "-d", "40F5849A"}, suite_.https->url());
  EXPECT_EQ(list.out, std::string(kVersionLine) + "No builds found for device [40F5849A]\n");
  EXPECT_EQ(list.err, "Server request failed for " + suite_.https->url() + "\n");
  EXPECT_EQ(list.exitCode, 1);
  const ProcessResult get = Run({"-G", "-d", "40F5849A"}, suite_.https->url());
  EXPECT_EQ(get.exitCode, 1);
  EXPECT_EQ(get.err, "Server request failed for " + suite_.https->url() + "\n");
  // The failed -G must not create a directory for the serial.
  EXPECT_FALSE(FileExists(home_ + "/.quorvan/updater/40F5849A"));
  // No builds request was logged after logBefore. The connection was refused before any request
  // reached the server's handler.
  EXPECT_EQ(suite_.https->Log().find("op=builds", logBefore), std::string::npos);
}

// Each step runs in the same home and builds on the files left by the steps before it.
TEST_F(BuildCommands, GetNewestAndNumberedBuildsThenListThemLocally) {
  ProcessResult r = Run({"-G", "-d", "40F5849A"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kVersionLine) +
                       "Retrieving firmware for device with serial number 40F5849A\n"
                       "No build specified\nUsing Latest build\n"
                       "Retrieving build 1300\nValidating build 1300 with server\nBuild 1300 is valid\n");
  EXPECT_TRUE(ReadFile(Stored("40F5849A", "1300.bird")) == ReadFile(Catalog("40F5849A", "1300.bird")));
  const std::string settings = ReadFile(Stored("40F5849A", ".settings"));
  const size_t date = settings.find("\nLAST_DOWNLOAD_DATE=");
  ASSERT_NE(date, std::string::npos) << settings;
  // The date runs from just after the key to the next line feed.
  const size_t stampStart = date + strlen("\nLAST_DOWNLOAD_DATE=");
  const size_t stampEnd = settings.find('\n', stampStart);
  EXPECT_TRUE(is_time_stamp(settings.substr(stampStart, stampEnd - stampStart))) << settings;
  // 27 is the length of "\nLATEST_DOWNLOAD=1300.bird\n": 1 + 16 + 9 + 1. The LATEST_DOWNLOAD line
  // must directly follow the date line.
  EXPECT_EQ(settings.compare(stampEnd, 27, "\nLATEST_DOWNLOAD=1300.bird\n"), 0) << settings;

  // A numbered build over HTTPS. LATEST_DOWNLOAD then names 1200, the build just downloaded, even
  // though 1300 is a higher number and is also stored.
  r = Run({"-G", "-d", "40F5849A", "-b", "1200"}, suite_.https->url(), {"CURL_CA_BUNDLE=" + suite_.pki->caCert});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("Retrieving firmware build 1200\nRetrieving build 1200\n"), std::string::npos) << r.out;
  EXPECT_TRUE(ReadFile(Stored("40F5849A", "1200.bird")) == ReadFile(Catalog("40F5849A", "1200.bird")));
  EXPECT_NE(ReadFile(Stored("40F5849A", ".settings")).find("LATEST_DOWNLOAD=1200.bird\n"), std::string::npos);

  r = Run({"-G", "-d", "40F5849A", "-b", "0"});  // 0: the newest
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("Retrieving build 1300\n"), std::string::npos) << r.out;

  // A file that is not .bird is put in the store. The listing below shows it with an empty version
  // column, after the builds.
  std::ofstream(Stored("40F5849A", "notes.txt")) << "not firmware";
  // Port 1 on loopback has nothing listening, so a passing -L shows the listing reads only the
  // local store.
  r = Run({"-L", "-d", "40F5849A"}, "http://127.0.0.1:1/unused");  // no server needed
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kVersionLine) +
                       "Build List for device [40F5849A]:\n\n"
                       "Build          \tVersion        \n"
                       "1300           \t2.11.0         \n"
                       "1200           \t2.10.3         \n"
                       "notes.txt      \t               \n");

  // This home has no directory for that serial. Only the output text is checked.
  r = Run({"-L", "-d", "2181F0EE"});
  EXPECT_EQ(r.out, std::string(kVersionLine) + "No builds found for device [2181F0EE]\n");
}

TEST_F(BuildCommands, UnlistedBuildNeedsOverrideAndStillFailsWithoutImage) {
  // 999 is not in the catalog's list, so the program refuses it before any download.
  ProcessResult r = Run({"-G", "-d", "40F5849A", "-b", "999"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "No valid build 999\n");
  // -OVERRIDE skips only the validation. The download itself still fails, and nothing is stored.
  r = Run({"-G", "-d", "40F5849A", "-b", "999", "-OVERRIDE"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("Override specified, skipping validation of build 999\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "Download failed\nFailed to retrieve a valid BIRD file\n");
  EXPECT_FALSE(FileExists(Stored("40F5849A", "999.bird")));
}

TEST_F(BuildCommands, DownloadsThatAreNotBirdFilesAreNeitherStoredNorRecorded) {
  ProcessResult r = Run({"-G", "-d", "0BADB0D5"});
  // This first run stores build 4 and writes .settings. That file is the baseline every failed
  // case must leave unchanged.
  ASSERT_EQ(r.exitCode, 0) << r.err;  // build 4 is good
  const std::string before = ReadFile(Stored("0BADB0D5", ".settings"));
  ASSERT_NE(before.find("LATEST_DOWNLOAD=4.bird\n"), std::string::npos);

  struct Case {
    const char* build;
    const char* error;
  };
  const Case cases[] = {
      {"1", "Build 1 from the server is not valid Base64; nothing was stored\n"},
      {"2", "Build 2 from the server is not a valid BIRD file; nothing was stored\n"},
      {"3", "Build 3 from the server is not a valid BIRD file; nothing was stored\n"},
  };
  // Each broken build must exit 1 with its own message and leave no image file behind.
  for (const auto& c : cases) {
    r = Run({"-G", "-d", "0BADB0D5", "-b", c.build});
    EXPECT_EQ(r.exitCode, 1) << c.build;
    EXPECT_EQ(r.err, c.error);
    EXPECT_FALSE(FileExists(Stored("0BADB0D5", std::string(c.build) + ".bird"))) << c.build;
  }
  // A failed download leaves .settings byte for byte as it was.
  EXPECT_EQ(ReadFile(Stored("0BADB0D5", ".settings")), before);
  r = Run({"-L", "-d", "0BADB0D5"});
  EXPECT_NE(r.out.find("4              \t2.10.4         \n"), std::string::npos) << r.out;
  // No entry whose name contains "download" is left in the store by the failed attempts.
  EXPECT_EQ(r.out.find("download"), std::string::npos) << r.out;
}

TEST_F(BuildCommands, Token) {
  ProcessResult r = Run({"-J", "-d", "40F5849A"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Standard output must begin with the version line. The token follows on a line of its own.
  ASSERT_EQ(r.out.rfind(kVersionLine, 0), 0u);
  // Strips the version line and the final line feed, leaving the token alone.
  const std::string token = r.out.substr(strlen(kVersionLine), r.out.size() - strlen(kVersionLine) - 1);
  ASSERT_TRUE(is_token(token)) << token;
  // The middle of the three parts holds the claims.
  std::string payload = token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1);
  // Converts Base64url to the standard alphabet and pads to a multiple of 4, which base64_decode
  // needs. A 10-character payload, for example, gets "==" and becomes 12.
  for (char& c : payload) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (payload.size() % 4) payload += '=';
  size_t n = 0;
  unsigned char* json = base64_decode(payload.data(), payload.size(), &n);
  ASSERT_NE(json, nullptr);
  const std::string claims(reinterpret_cast<char*>(json), n);
  // The buffer is copied into claims first, then freed, so no later assertion can skip the free.
  free(json);
  EXPECT_NE(claims.find("\"sub\":\"40F5849A\""), std::string::npos) << claims;
  EXPECT_NE(claims.find("\"features\":[\"relay-timers\",\"remote-config\"]"), std::string::npos) << claims;

  r = Run({"-J", "-d", "12345678"});
  // On failure, standard output still gets an empty line where the token would be.
  EXPECT_EQ(r.out, std::string(kVersionLine) + "\n");
  EXPECT_EQ(r.err, "Failed to retrieve jwt for 12345678\n");
}

TEST_F(BuildCommands, StalledDownloadIsAbandoned) {
  // This server is separate from the suite's server, and this test owns it alone.
  UpdateServer stalling({suite_.dir + "/catalog", "", "", "bird"}, suite_.dir);
  ASSERT_FALSE(stalling.url().empty());
  const auto start = std::chrono::steady_clock::now();
  // UPDATER_STALL_SECONDS=2 is passed to Updater's environment for this run only.
  const ProcessResult r = Run({"-G", "-d", "40F5849A"}, stalling.url(), {"UPDATER_STALL_SECONDS=2"});
  // The run ends well under RunProcess's 120 limit, and timedOut stays false, so Updater gave up
  // on its own.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Download failed\nFailed to retrieve a valid BIRD file\n");
  // The abandoned download leaves no image and no LATEST_DOWNLOAD record.
  EXPECT_FALSE(FileExists(Stored("40F5849A", "1300.bird")));
  EXPECT_EQ(ReadFile(Stored("40F5849A", ".settings")).find("LATEST_DOWNLOAD"), std::string::npos);
}

// --json: one document on standard output that a JSON parser reads, everything else on standard
// error, and the exit code of the same command without it. Each command for one module and for
// a list of two.
TEST_F(BuildCommands, JsonOfEveryCommand) {
  using nlohmann::json;
  struct Case {
    std::vector<std::string> args;
    std::function<void(const json&)> check;
  };
  // The cases run in order in one home. The -L case counts what the earlier -G cases stored.
  const std::vector<Case> cases = {
      {{"-B", "-d", "40F5849A"},
       [](const json& d) {
         ASSERT_EQ(d["builds"].size(), 3u);
         EXPECT_EQ(d["builds"][0], (json{{"serial", "40F5849A"}, {"build", "1300"}, {"version", "2.11.0"}}));
       }},
      {{"-B", "-d", "40F5849A,2181F0EE"},
       [](const json& d) {
         // The 5 entries are 3 builds of 40F5849A then 2 of 2181F0EE, so index 3 is the first
         // build of the second module.
         ASSERT_EQ(d["builds"].size(), 5u);
         EXPECT_EQ(d["builds"][3]["serial"], "2181F0EE");
         EXPECT_EQ(d["builds"][3]["build"], "950");
       }},
      {{"-B", "-d", "12345678"},
       [](const json& d) {
         EXPECT_TRUE(d["builds"].empty());
         EXPECT_EQ(d["errors"], (json{"Failed to retrieve builds for 12345678"}));
       }},
      {{"-G", "-d", "40F5849A,2181F0EE"},
       [](const json& d) {
         ASSERT_EQ(d["results"].size(), 2u);
         EXPECT_EQ(d["results"][0],
                   (json{{"command", "get"}, {"serial", "40F5849A"}, {"ok", true}, {"build", 1300}, {"error", nullptr}}));
         EXPECT_EQ(d["results"][1]["build"], 950);
       }},
      {{"-G", "-d", "40F5849A", "-b", "1234"},
       [](const json& d) {
         ASSERT_EQ(d["results"].size(), 1u);
         EXPECT_EQ(d["results"][0]["ok"], false);
         EXPECT_TRUE(d["results"][0]["build"].is_null());
         EXPECT_EQ(d["results"][0]["error"], "No valid build 1234");
       }},
      {{"-L", "-d", "40F5849A"},
       [](const json& d) {
         // The downloads of the cases before.
         ASSERT_EQ(d["builds"].size(), 1u);
         EXPECT_EQ(d["builds"][0]["version"], "2.11.0");
       }},
      {{"-J", "-d", "40F5849A,12345678"},
       [](const json& d) {
         ASSERT_EQ(d["tokens"].size(), 2u);
         // The top-level token is the first module's token. The unknown serial's entry holds null.
         EXPECT_TRUE(is_token(d["token"].get<std::string>()));
         EXPECT_EQ(d["tokens"][0]["token"], d["token"]);
         EXPECT_TRUE(d["tokens"][1]["token"].is_null());
       }},
  };
  for (const Case& c : cases) {
    std::string line;
    // Puts the command line in any failure message of this case.
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    const ProcessResult withJson = Run(args);
    json doc;
    ASSERT_NO_THROW(doc = json::parse(withJson.out)) << withJson.out;
    // The document's exit_code must equal the process's actual exit code.
    EXPECT_EQ(doc["exit_code"], withJson.exitCode);
    // With --json, the version line moves to standard error so standard output is pure JSON.
    EXPECT_EQ(withJson.err.rfind(kVersionLine, 0), 0u) << "the version line went to standard error";
    c.check(doc);
    // The same command without --json must give the same exit code.
    const ProcessResult plain = Run(c.args);
    EXPECT_EQ(plain.exitCode, withJson.exitCode);
  }
}

}  // namespace
