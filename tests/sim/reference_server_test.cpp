// The reference update server against the update-server client and the curl tool, over HTTP
// and HTTPS (throwaway CA), on loopback ports that the system chooses.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "server/Base64.h"
#include "server/HTTPRequest.h"
#include "server/UpdateServerRequest.h"
#include "support/LogCapture.h"
#include "support/device/Subprocess.h"
#include "support/ServerSuite.h"
#include "support/UpdateServer.h"

namespace {

const unsigned kSerial = 0x40F5849A;
const unsigned kEncodedSerial = 0x00001A2B;
const unsigned kFingerprint[4] = {0x11111111, 0x2222ABCD, 0x33333333, 0x4444FFFF};
const char kKey[] = "catalog-signing-key";

// Builds a deterministic 1006-byte image: a six-byte header, then 1000 bytes of (i * 7 + build) &
// 0xFF, so each build gets different contents. For example, with build 1200 the first filler byte
// is 1200 & 0xFF = 0xB0.
std::string image_bytes(unsigned build) {
  std::string bytes = "bird\x01\x01";
  for (unsigned i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>((i * 7 + build) & 0xFF));
  return bytes;
}

// Turns standard base64 back into raw bytes and frees the decoder's buffer after copying it. If
// decoding fails it returns "<invalid>", which never equals an image, so any comparison against it
// fails visibly.
std::string decode(const std::string& text) {
  size_t n = 0;
  unsigned char* bytes = base64_decode(text.data(), text.size(), &n);
  if (bytes == nullptr) return "<invalid>";
  std::string out(reinterpret_cast<char*>(bytes), n);
  free(bytes);
  return out;
}

// JWT segments use the URL-safe alphabet and drop their '=' padding, so this maps '-' and '_' back
// and pads to a multiple of four before decoding. For example, a 22-character segment gets two
// '='.
std::string decode_url(std::string text) {
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text.push_back('=');
  return decode(text);
}

// All tests in the suite share one ServerSuite, started once from the catalog that the lambda
// writes. Each test begins with CURL_CA_BUNDLE unset, so only tests that set it trust the
// throwaway authority.
class ReferenceServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The lambda receives the catalog directory and writes every entry that the tests below query
    // or expect to be refused.
    suite_.Start([](const std::string& dir) {
      CatalogWriter catalog(dir);
      // Builds 1200 and 1250 get real images and versions 2.10.3 and 2.10.4, which GetBuild and
      // the build list must return.
      for (unsigned build : {1200u, 1250u}) {
        const std::string image = image_bytes(build);
        catalog.AddBuild(kSerial, build, build == 1200 ? "2.10.3" : "2.10.4", &image);
      }
      catalog.AddBuild(kSerial, 1100, "2.9.9", nullptr);  // listed, image gone
      // Marks 1250 with firmware id FW-A as the newest build. QueryBuild reports exactly this
      // pair, and GetBuild refuses other firmware ids.
      catalog.SetNewest(kSerial, 1250, "FW-A");
      catalog.SetFeatures(kSerial, {"gps", "logging"});
      catalog.AddBuild(kEncodedSerial, 7, "1.0.0", nullptr);
      // This image is stored already encoded, so GetBuild returns "QUJD" verbatim instead of
      // base64 of raw bytes.
      catalog.AddEncodedImage(kEncodedSerial, 7, "QUJD");
      catalog.AddRecovery(kFingerprint, kSerial, 1200);
      // The newline is stored with the key on purpose. The JWT check HMACs with the bare key, so
      // it passes only if the server drops the line end.
      catalog.SetTokenKey(std::string(kKey) + "\n");
    }, true);
  }
  static void TearDownTestSuite() { suite_.Stop(); }
  void SetUp() override {
    // An ASSERT here skips the test body whenever the shared servers failed to start.
    ASSERT_TRUE(suite_.Ready());
    // Clearing the variable keeps a bundle set by an earlier test from leaking into this one.
    unsetenv("CURL_CA_BUNDLE");
  }
  void TearDown() override { unsetenv("CURL_CA_BUNDLE"); }

  static ServerSuite suite_;
};
ServerSuite ReferenceServer::suite_;

TEST_F(ReferenceServer, AnswersTheSixQueries) {
  const char* url = suite_.http->url().c_str();
  // The server listens on loopback at a port the system chose. rfind(prefix, 0) == 0 is a prefix
  // test.
  EXPECT_EQ(suite_.http->url().rfind("http://127.0.0.1:", 0), 0u) << suite_.http->url();
  EXPECT_TRUE(UpdateServerRequest::ping(url));

  std::string build, firmware;
  ASSERT_TRUE(UpdateServerRequest::QueryBuild(kSerial, build, firmware, url));
  EXPECT_EQ(build, "1250");
  EXPECT_EQ(firmware, "FW-A");

  std::string image;
  ASSERT_TRUE(UpdateServerRequest::GetBuild(kSerial, "FW-A", "1200", image, url, true));
  EXPECT_EQ(decode(image), image_bytes(1200));
  ASSERT_TRUE(UpdateServerRequest::GetBuild(kEncodedSerial, "std", "7", image, url));
  EXPECT_EQ(image, "QUJD");

  UpdateServerRequest::BuildMap builds;
  ASSERT_TRUE(UpdateServerRequest::GetBuildList(kSerial, builds, url));
  // BuildMap compares by key, so the check holds whatever order the server uses; the curl test
  // shows it lists 1200, 1250, 1100.
  const UpdateServerRequest::BuildMap expected{{"1100", "2.9.9"}, {"1200", "2.10.3"}, {"1250", "2.10.4"}};
  EXPECT_EQ(builds, expected);

  unsigned serial = 0, recoveryBuild = 0;
  ASSERT_TRUE(UpdateServerRequest::GetRecoveryInfo(kFingerprint, &serial, &recoveryBuild, url));
  EXPECT_EQ(serial, kSerial);
  EXPECT_EQ(recoveryBuild, 1200u);

  std::string token;
  ASSERT_TRUE(UpdateServerRequest::GetDeviceJWT(kSerial, token, url));
  const size_t dot1 = token.find('.'), dot2 = token.rfind('.');
  // A token needs at least two dots, and dot1 != dot2 guarantees header, payload and signature
  // segments all exist.
  ASSERT_NE(dot1, dot2);
  EXPECT_EQ(decode_url(token.substr(0, dot1)), "{\"alg\":\"HS256\",\"typ\":\"JWT\"}");
  const std::string claims = decode_url(token.substr(dot1 + 1, dot2 - dot1 - 1));
  // The subject is the serial written as eight uppercase hex digits.
  EXPECT_NE(claims.find("\"sub\":\"40F5849A\""), std::string::npos) << claims;
  EXPECT_NE(claims.find("\"features\":[\"gps\",\"logging\"]"), std::string::npos) << claims;
  // The signature is HMAC-SHA256 over "header.payload" with the catalog's key (line end dropped).
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned macLength = 0;
  // The signing input is everything before the second dot, header and payload joined by the first
  // dot.
  const std::string input = token.substr(0, dot2);
  HMAC(EVP_sha256(), kKey, static_cast<int>(strlen(kKey)), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &macLength);
  // The signature segment must decode to exactly the raw MAC bytes.
  EXPECT_EQ(decode_url(token.substr(dot2 + 1)), std::string(reinterpret_cast<char*>(mac), macLength));

  // Every request is logged with its request line.
  EXPECT_NE(suite_.http->Log().find("\"GET /cgi/u?bld=1200&fw=FW-A&no_cal=true&op=bird&sn=40F5849A& HTTP/1.1\" 200"),
            std::string::npos)
      << suite_.http->Log();
}

// Unknown serials, firmware ids, builds without images and unknown fingerprints must all make the
// client return false.
TEST_F(ReferenceServer, RefusesWhatTheCatalogDoesNotHold) {
  const char* url = suite_.http->url().c_str();
  // Both outputs start as "keep" so the test can see what the failing calls leave in them.
  std::string a = "keep", b = "keep";
  UpdateServerRequest::BuildMap builds;
  const unsigned unknownFp[4] = {1, 2, 3, 4};
  unsigned serial = 0, build = 0;
  EXPECT_FALSE(UpdateServerRequest::QueryBuild(0x12345678, a, b, url));
  EXPECT_FALSE(UpdateServerRequest::GetBuildList(0x12345678, builds, url));
  EXPECT_FALSE(UpdateServerRequest::GetDeviceJWT(0x12345678, a, url));
  EXPECT_FALSE(UpdateServerRequest::GetBuild(kSerial, "FW-B", "1250", a, url));  // wrong firmware id
  EXPECT_FALSE(UpdateServerRequest::GetBuild(kSerial, "FW-A", "1100", a, url));  // listed, no image
  EXPECT_FALSE(UpdateServerRequest::GetBuild(kSerial, "FW-A", "999", a, url));
  EXPECT_FALSE(UpdateServerRequest::GetRecoveryInfo(unknownFp, &serial, &build, url));
  // After the failing calls, a holds an empty string rather than "keep".
  EXPECT_EQ(a, "");

  // Parameters that could leave the catalog are malformed requests.
  struct Case {
    std::map<std::string, std::string> params;
    long status;
  };
  // Path-like sn or bld values, an unknown op and ent_jwt with json=true must get 400. A lowercase
  // serial is still accepted with 200.
  const Case cases[] = {
      {{{"op", "qu"}, {"sn", "../../etc"}}, 400},
      {{{"op", "bird"}, {"sn", "40F5849A"}, {"fw", "FW-A"}, {"bld", "../../../token.key"}}, 400},
      {{{"op", "bird"}, {"sn", "40f5849a"}, {"fw", "FW-A"}, {"bld", "1250"}}, 200},
      {{{"op", "nothing"}}, 400},
      {{{"op", "ent_jwt"}, {"sn", "40F5849A"}, {"json", "true"}}, 400},
  };
  for (auto c : cases) {
    // Raw HTTPRequest::GET sends the parameters as written, without the client's own formatting of
    // serials and builds.
    HTTPResponse r = HTTPRequest::GET(url, c.params);
    EXPECT_EQ(r.get_status(), c.status) << r.get_request();
    if (c.status != 200) {
      // Every refusal body starts with "error ".
      EXPECT_EQ(std::string(r.get_response()).rfind("error ", 0), 0u) << r.get_response();
    }
  }
}

TEST_F(ReferenceServer, HttpsWithTheTestAuthority) {
  EXPECT_EQ(suite_.https->url().rfind("https://127.0.0.1:", 0), 0u) << suite_.https->url();
  // The client trusts the throwaway CA only through this variable, which TearDown clears again.
  setenv("CURL_CA_BUNDLE", suite_.pki->caCert.c_str(), 1);
  const char* url = suite_.https->url().c_str();
  EXPECT_TRUE(UpdateServerRequest::ping(url));
  std::string build, firmware, image;
  ASSERT_TRUE(UpdateServerRequest::QueryBuild(kSerial, build, firmware, url));
  // Feeding QueryBuild's answer back in should fetch the newest build, which is 1250.
  ASSERT_TRUE(UpdateServerRequest::GetBuild(kSerial, firmware.c_str(), build.c_str(), image, url));
  EXPECT_EQ(decode(image), image_bytes(1250));
}

TEST_F(ReferenceServer, UntrustedCertificatesAreRefused) {
  const std::string otherPki = suite_.dir + "/other-pki";
  // Builds a second authority whose server certificate names updates.invalid instead of 127.0.0.1.
  const TestPki other = MakeTestPki(otherPki, "DNS:updates.invalid");
  // A server whose certificate names another host, though signed by a trusted authority.
  UpdateServer misnamed({suite_.dir + "/catalog", other.serverCert, other.serverKey}, suite_.dir);
  ASSERT_FALSE(misnamed.url().empty());

  struct Case {
    const char* name;
    const char* bundle;  // null: the system's authorities
    std::string url;
  };
  // Case one: the system store lacks the test CA. Case two: the other CA did not sign the suite's
  // certificate. Case three: the other CA did sign the misnamed server's certificate, but the host
  // name does not match.
  const Case cases[] = {
      {"system authorities only", nullptr, suite_.https->url()},
      {"another authority", other.caCert.c_str(), suite_.https->url()},
      {"host name mismatch", other.caCert.c_str(), misnamed.url()},
  };
  for (const auto& c : cases) {
    if (c.bundle != nullptr) {
      setenv("CURL_CA_BUNDLE", c.bundle, 1);
    } else {
      unsetenv("CURL_CA_BUNDLE");
    }
    // The capture lives for a single iteration, so each case's log holds only its own ping.
    LogCapture log(DEBUG_ServerComm);
    EXPECT_FALSE(UpdateServerRequest::ping(c.url.c_str())) << c.name;
    // The text after "==>" is curl's message for a failed peer verification.
    EXPECT_NE(log.Text().find("ping ==> [SSL peer certificate or SSH remote key was not OK]"), std::string::npos)
        << c.name << ": " << log.Text();
  }
  // The refused handshakes never reached a handler.
  EXPECT_EQ(misnamed.Log().find("GET /cgi/u"), std::string::npos) << misnamed.Log();
}

// Calls the curl tool directly; the raw body is "ok" followed by one "build;version" line per
// build, in the server's listing order.
TEST_F(ReferenceServer, CurlToolSpeaksToIt) {
  const std::string query = "?op=builds&sn=40F5849A&";
  struct Case {
    std::vector<std::string> argv;
    std::string out;
  };
  // --noproxy "*" keeps loopback requests away from any configured proxy. "-o /dev/null -w
  // %{http_code}" prints only the status, so an unknown serial and an unknown path should each
  // yield 404.
  const Case cases[] = {
      {{"curl", "-sS", "--noproxy", "*", "--max-time", "30", suite_.http->url() + query},
       "ok\n1200;2.10.3\n1250;2.10.4\n1100;2.9.9\n"},
      {{"curl", "-sS", "--noproxy", "*", "--max-time", "30", "--cacert", suite_.pki->caCert, suite_.https->url() + query},
       "ok\n1200;2.10.3\n1250;2.10.4\n1100;2.9.9\n"},
      {{"curl", "-sS", "--noproxy", "*", "--max-time", "30", "-o", "/dev/null", "-w", "%{http_code}",
        suite_.http->url() + "?op=qu&sn=00000001&"},
       "404"},
      {{"curl", "-sS", "--noproxy", "*", "--max-time", "30", "-o", "/dev/null", "-w", "%{http_code}",
        suite_.http->url().substr(0, suite_.http->url().rfind('/')) + "/elsewhere"},
       "404"},
  };
  for (const auto& c : cases) {
    // Each curl run may take up to 60 seconds before RunProcess gives up.
    const ProcessResult r = RunProcess(c.argv, {}, 60);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.argv.back();
  }
}

TEST_F(ReferenceServer, StalledAnswerIsAbandonedAndTheServerStillStops) {
  // GetBuild sends op=bird (see the logged request line in AnswersTheSixQueries). In this test
  // only that query times out, while ping still succeeds.
  UpdateServer stalling({suite_.dir + "/catalog", "", "", "bird"}, suite_.dir);
  ASSERT_FALSE(stalling.url().empty());
  // The stall is two seconds. The variable is unset right after the call so later tests are not
  // slowed.
  setenv("UPDATER_STALL_SECONDS", "2", 1);
  std::string image;
  LogCapture log(DEBUG_ServerComm);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(UpdateServerRequest::GetBuild(kSerial, "FW-A", "1250", image, stalling.url().c_str()));
  // The client must give up with a timeout well inside 30 seconds rather than waiting
  // indefinitely.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  unsetenv("UPDATER_STALL_SECONDS");
  EXPECT_NE(log.Text().find("GetBuild ==> [Timeout was reached]"), std::string::npos) << log.Text();
  // Other queries are answered in full.
  EXPECT_TRUE(UpdateServerRequest::ping(stalling.url().c_str()));
  const auto stopStart = std::chrono::steady_clock::now();
  // Stopping must succeed with status 0 and within 10 seconds, even after a connection was
  // abandoned mid-answer.
  EXPECT_EQ(stalling.Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopStart, std::chrono::seconds(10));
}

// Each bad command line must fail before serving. Usage errors exit with 2, an unusable
// certificate with 1, and stderr names the problem.
TEST(ReferenceServerOptions, BadStartsFail) {
  const std::string dir = MakeTempDir();
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {{}, 2, "--catalog is required"},
      {{"--catalog", dir + "/missing"}, 2, "is not a directory"},
      {{"--catalog", dir, "--port", "70000"}, 2, "bad port"},
      {{"--catalog", dir, "--tls-cert", dir + "/none.pem"}, 2, "go together"},
      {{"--catalog", dir, "--tls-cert", dir + "/none.pem", "--tls-key", dir + "/none.key"}, 1, "cannot use certificate"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{UpdateServer::Binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessResult r = RunProcess(argv, {}, 30);
    EXPECT_EQ(r.exitCode, c.code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // EXPECT failures do not return early, so the temporary directory is always removed.
  RemoveTree(dir);
}

}  // namespace
