// The update-server client against a canned loopback peer: the exact query strings, the
// parsing of answers, status and transport failures, stalls; the version order and Base64.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "server/Base64.h"
#include "server/HTTPRequest.h"
#include "server/UpdateServerRequest.h"
#include "support/CannedHttpServer.h"
#include "support/LogCapture.h"

namespace {

using Builds = UpdateServerRequest::BuildMap;

// LastTarget shows parameters in std::map key order with '&' after every pair, the last one
// included.
TEST(UpdateServerQuery, EveryQuerySendsItsParametersSortedAndEachFollowedByAmpersand) {
  CannedHttpServer server;
  const std::string url = server.url();
  const unsigned fp[4] = {1, 0xABCDEF01, 2, 3};
  std::string a, b;
  Builds builds;
  unsigned serial = 0, build = 0;

  struct Case {
    const char* name;
    std::function<void()> call;
    const char* target;
  };
  // Serials are padded to eight upper-case hex digits (0x1A2B gives 00001A2B), no_cal is sent as
  // the text true or false, and the four fp words are 8-digit hex joined by spaces sent as %20.
  const Case cases[] = {
      {"ping", [&] { UpdateServerRequest::ping(url.c_str()); }, "/cgi/u?op=hi&rv=2&"},
      {"QueryBuild", [&] { UpdateServerRequest::QueryBuild(0x40F5849A, a, b, url.c_str()); },
       "/cgi/u?op=qu&sn=40F5849A&"},
      {"GetBuild", [&] { UpdateServerRequest::GetBuild(0x1A2B, "FW-7", "1250", a, url.c_str(), false); },
       "/cgi/u?bld=1250&fw=FW-7&no_cal=false&op=bird&sn=00001A2B&"},
      {"GetBuild no_cal", [&] { UpdateServerRequest::GetBuild(0x1A2B, "FW-7", "99", a, url.c_str(), true); },
       "/cgi/u?bld=99&fw=FW-7&no_cal=true&op=bird&sn=00001A2B&"},
      {"GetBuildList", [&] { UpdateServerRequest::GetBuildList(0xD272031D, builds, url.c_str()); },
       "/cgi/u?op=builds&sn=D272031D&"},
      {"GetRecoveryInfo", [&] { UpdateServerRequest::GetRecoveryInfo(fp, &serial, &build, url.c_str()); },
       "/cgi/u?brief=true&fp=00000001%20ABCDEF01%2000000002%2000000003&op=fix&"},
      {"GetDeviceJWT", [&] { UpdateServerRequest::GetDeviceJWT(0x40F5849A, a, url.c_str()); },
       "/cgi/u?json=false&op=ent_jwt&sn=40F5849A&"},
  };
  for (const auto& c : cases) {
    c.call();
    EXPECT_EQ(server.LastTarget(), c.target) << c.name;
  }
  // One request line per call, so no call retries or sends a second request.
  EXPECT_EQ(server.RequestLines().size(), sizeof(cases) / sizeof(cases[0]));
  EXPECT_EQ(server.RequestLines().front(), "GET /cgi/u?op=hi&rv=2& HTTP/1.1");
}

TEST(UpdateServerQuery, DefaultAndGivenBaseURLs) {
  // The map is given out of order to show that BuildURL orders by key.
  std::map<std::string, std::string> ping{{"rv", "2"}, {"op", "hi"}};
  EXPECT_EQ(UpdateServerRequest::DefaultURL(), "http://updates.quorvan.example/cgi/u");
  EXPECT_EQ(HTTPRequest::BuildURL(UpdateServerRequest::DefaultURL().c_str(), ping),
            "http://updates.quorvan.example/cgi/u?op=hi&rv=2&");
  std::map<std::string, std::string> none;
  // An empty map adds neither '?' nor '&'.
  EXPECT_EQ(HTTPRequest::BuildURL("https://mirror:8443/u", none), "https://mirror:8443/u");
  // Byte order: upper case before lower case; values are not encoded.
  std::map<std::string, std::string> mixed{{"b", "x y"}, {"B", "%20"}, {"a", ""}};
  // "B" (0x42) sorts before "a" (0x61), "x y" and "%20" pass through untouched, and an empty value
  // still gives "a=".
  EXPECT_EQ(HTTPRequest::BuildURL("u", mixed), "u?B=%20&a=&b=x y&");
}

TEST(UpdateServerAnswer, FirstLineDecides) {
  CannedHttpServer server;
  const std::string url = server.url();
  struct Case {
    const char* body;
    bool ok;
  };
  // A reply counts when its first line starts with lower-case "ok": "okay then" passes, while
  // "OK", an empty body and an "ok" on a later line fail.
  const Case cases[] = {
      {"ok\n", true}, {"ok", true},       {"okay then\n", true}, {"ok\r\n", true},
      {"OK\n", false}, {"", false},       {"no\nok\n", false},   {"error: unknown\n", false},
  };
  for (const auto& c : cases) {
    server.Reply(200, c.body);
    EXPECT_EQ(UpdateServerRequest::ping(url.c_str()), c.ok) << "[" << c.body << "]";
  }
  LogCapture log(DEBUG_ServerComm);
  server.Reply(200, "refused\n");
  std::string build = "keep", fw = "keep";
  // A refused QueryBuild leaves both outputs untouched and logs the full URL, with serial 0x10
  // written as 00000010.
  EXPECT_FALSE(UpdateServerRequest::QueryBuild(0x10, build, fw, url.c_str()));
  EXPECT_EQ(build, "keep");
  EXPECT_NE(log.Text().find("ServerCommClass: QueryBuild failed [" + url + "?op=qu&sn=00000010&]\n"),
            std::string::npos)
      << log.Text();
}

TEST(UpdateServerAnswer, QueryBuildAndGetBuild) {
  CannedHttpServer server;
  const std::string url = server.url();
  std::string build = "keep", fw = "keep";

  server.Reply(200, "ok\r\n1250\r\nFW-2-10-4\r\n");
  ASSERT_TRUE(UpdateServerRequest::QueryBuild(1, build, fw, url.c_str()));
  EXPECT_EQ(build, "1250\r");  // taken up to the line feed only
  EXPECT_EQ(fw, "FW-2-10-4");

  build = fw = "keep";
  // Blank lines after "ok" are passed over before the build; with no line after the build, fw
  // keeps its earlier value.
  server.Reply(200, "ok\n\n\n1300\n");
  ASSERT_TRUE(UpdateServerRequest::QueryBuild(1, build, fw, url.c_str()));
  EXPECT_EQ(build, "1300");
  EXPECT_EQ(fw, "keep");

  std::string image = "stale";
  server.Reply(200, "ok\nQUJD\n");
  // The image is the body after the "ok" line, returned as text without being decoded.
  ASSERT_TRUE(UpdateServerRequest::GetBuild(1, "fw", "1", image, url.c_str()));
  EXPECT_EQ(image, "QUJD");
  // "ok" with nothing after it is still a success, with an empty image.
  server.Reply(200, "ok\n");
  ASSERT_TRUE(UpdateServerRequest::GetBuild(1, "fw", "1", image, url.c_str()));
  EXPECT_EQ(image, "");
  image = "stale";
  // A non-200 status fails even when the body starts with "ok", and the image is cleared.
  server.Reply(404, "ok\nQUJD\n");
  EXPECT_FALSE(UpdateServerRequest::GetBuild(1, "fw", "1", image, url.c_str()));
  EXPECT_EQ(image, "");
}

TEST(UpdateServerAnswer, BuildListKeepsFirstVersionOfABuildAndSkipsShortLines) {
  CannedHttpServer server;
  const std::string url = server.url();
  // Pre-filled, to show that GetBuildList drops earlier entries.
  Builds builds{{"old", "entry"}};
  LogCapture log(DEBUG_ServerComm);
  // A repeated 1200 keeps its first version and logs the second, "ab" and the empty line are
  // skipped, the trailing \r is stripped, and a line without ';' or with an empty version maps to
  // "".
  server.Reply(200, "ok\n1200;2.10.3\n1200;9.9.9\nab\n\n1250;2.10.4\r\n1300\n1400;\r\n");
  ASSERT_TRUE(UpdateServerRequest::GetBuildList(7, builds, url.c_str()));
  const Builds expected{{"1200", "2.10.3"}, {"1250", "2.10.4"}, {"1300", ""}, {"1400", ""}};
  EXPECT_EQ(builds, expected);
  EXPECT_NE(log.Text().find("GetBuildList processing entry: [1200;9.9.9]\n"), std::string::npos);
  EXPECT_NE(log.Text().find("GetBuildList [1250][2.10.4]\n"), std::string::npos);

  builds = {{"old", "entry"}};
  // Status 500 fails even though the body would parse.
  server.Reply(500, "ok\n1;1.1.1\n");
  EXPECT_FALSE(UpdateServerRequest::GetBuildList(7, builds, url.c_str()));
  EXPECT_TRUE(builds.empty());  // cleared before asking
}

TEST(UpdateServerAnswer, RecoveryInfoBases) {
  CannedHttpServer server;
  const std::string url = server.url();
  const unsigned fp[4] = {1, 2, 3, 4};
  struct Case {
    const char* body;
    unsigned serial, build;
  };
  // The serial is read as hex with or without 0x and in either case. The build takes its base from
  // its prefix: 0x1F is 31, 010 is octal 8, 1250 is decimal. Missing lines leave the outputs as
  // they were, and the call still succeeds.
  const Case cases[] = {
      {"ok\n40F5849A\n0x1F\n", 0x40F5849A, 0x1F},
      {"ok\r\n0000abcd\r\n1250\r\n", 0xABCD, 1250},
      {"ok\n0x12\n010\n", 0x12, 8},
      {"ok\n12345678\n", 0x12345678, 77},  // missing third line: build unchanged
      {"ok\n", 99, 77},
  };
  for (const auto& c : cases) {
    unsigned serial = 99, build = 77;
    server.Reply(200, c.body);
    ASSERT_TRUE(UpdateServerRequest::GetRecoveryInfo(fp, &serial, &build, url.c_str())) << c.body;
    EXPECT_EQ(serial, c.serial) << c.body;
    EXPECT_EQ(build, c.build) << c.body;
  }
}

TEST(UpdateServerAnswer, DeviceTokenNeedsThreePartsOfTwoCharacters) {
  CannedHttpServer server;
  const std::string url = server.url();
  struct Case {
    const char* body;
    bool ok;
    const char* token;
  };
  // Accepted tokens have at least three dot-separated parts of at least two characters each. A
  // one-character part, an empty part, only two parts, a missing line or a first line other than
  // "ok" all fail and leave the token unchanged.
  const Case cases[] = {
      {"ok\naaa.bbb.ccc\n", true, "aaa.bbb.ccc"},
      {"ok\r\neyJh.eyJi.c2ln\r\n", true, "eyJh.eyJi.c2ln"},
      {"ok\naa.bb.cc.dd\n", true, "aa.bb.cc.dd"},
      {"ok\na.bbb.ccc\n", false, "keep"},
      {"ok\naa.bb.c\n", false, "keep"},
      {"ok\naa..bb.cc\n", false, "keep"},
      {"ok\naa.bb\n", false, "keep"},
      {"ok\nab\n", false, "keep"},
      {"ok\n", false, "keep"},
      {"denied\naa.bb.cc\n", false, "keep"},
  };
  for (const auto& c : cases) {
    std::string token = "keep";
    server.Reply(200, c.body);
    EXPECT_EQ(UpdateServerRequest::GetDeviceJWT(5, token, url.c_str()), c.ok) << c.body;
    EXPECT_EQ(token, c.token) << c.body;
  }
}

TEST(UpdateServerAnswer, StatusOtherThan200AndRedirectsFail) {
  CannedHttpServer server;
  const std::string url = server.url();
  LogCapture log(DEBUG_ServerComm);

  // Status 500 fails even with an "ok" body; the log records the status and the body.
  server.Reply(500, "ok\n");
  EXPECT_FALSE(UpdateServerRequest::ping(url.c_str()));
  EXPECT_NE(log.Text().find("PING ==> [500] [ok\n]\n"), std::string::npos) << log.Text();

  // The third argument adds a Location header that points back at the same server.
  server.Reply(302, "", "Location: " + server.url("/elsewhere") + "\r\n");
  std::string token;
  EXPECT_FALSE(UpdateServerRequest::GetDeviceJWT(1, token, url.c_str()));
  EXPECT_NE(log.Text().find("GetDeviceJWT ==> [302] []\n"), std::string::npos) << log.Text();
  // Only ping and GetDeviceJWT reached the server; a followed redirect would have added a third
  // line.
  EXPECT_EQ(server.RequestLines().size(), 2u);  // the redirect was not followed

  // HTTPRequest itself returns any status.
  server.Reply(404, "missing");
  std::map<std::string, std::string> none;
  // The raw GET returns status and body without judging them; with no parameters the recorded
  // request is the bare URL.
  HTTPResponse r = HTTPRequest::GET(url.c_str(), none);
  EXPECT_EQ(r.get_status(), 404);
  EXPECT_STREQ(r.get_response(), "missing");
  EXPECT_EQ(r.get_request(), url);
}

TEST(UpdateServerTransport, ConnectionRefusedIsCaughtAndLogged) {
  // A port that was just free: nothing listens there.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 lets the kernel pick a free loopback port; getsockname reads it, and after
  // close nothing listens there.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/cgi/u";

  LogCapture log(DEBUG_ServerComm);
  // ping catches the transport failure and logs its text, while the raw GET below lets the
  // runtime_error escape.
  EXPECT_FALSE(UpdateServerRequest::ping(url.c_str()));
  EXPECT_NE(log.Text().find("ping ==> [Couldn't connect to server]\n"), std::string::npos) << log.Text();
  std::map<std::string, std::string> none;
  EXPECT_THROW(HTTPRequest::GET(url.c_str(), none), std::runtime_error);
}

TEST(UpdateServerTransport, ReceivedDataIsLogged) {
  CannedHttpServer server;
  LogCapture log(DEBUG_ServerComm);
  server.Reply(200, "ok\n");
  ASSERT_TRUE(UpdateServerRequest::ping(server.url().c_str()));
  const std::string text = log.Text();
  // The log records the URL, each call of the receive callback with its arguments, the data it
  // got, and the count it returned.
  EXPECT_NE(text.find("GET(" + server.url() + "?op=hi&rv=2&)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("rcv_data called (..., 1, 3, "), std::string::npos) << text;
  EXPECT_NE(text.find(") [" + std::string(97, ' ') + "ok\n]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("rcv_data returns 3\n"), std::string::npos) << text;
}

// A peer that stops sending is abandoned after the stall window, not waited on forever.
TEST(UpdateServerTransport, StalledPeerIsAbandoned) {
  // The stall window is shortened to 2 s through the environment and cleared after the loop; the
  // checks are EXPECTs, so the unset is always reached.
  setenv("UPDATER_STALL_SECONDS", "2", 1);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // One peer sends nothing at all; the other announces 1000 body bytes, sends a few and stops.
  const Case cases[] = {
      {"silent after the request", ""},
      {"stalls inside the body",
       "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nContent-Type: text/plain\r\n\r\nok\nQUJD"},
  };
  for (const auto& c : cases) {
    CannedHttpServer server;
    server.ReplyRaw(c.bytes, true);
    std::string image;
    LogCapture log(DEBUG_ServerComm);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(UpdateServerRequest::GetBuild(1, "fw", "1", image, server.url().c_str())) << c.name;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    // 30 s is loose next to the 2 s window but still catches an endless wait.
    EXPECT_LT(seconds.count(), 30) << c.name;
    EXPECT_NE(log.Text().find("GetBuild ==> [Timeout was reached]\n"), std::string::npos) << log.Text();
  }
  unsetenv("UPDATER_STALL_SECONDS");
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  // A null value unsets the variable for the scope, so a case can test the variable being absent.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Unsets on exit rather than restoring an earlier value.
  ~ScopedEnv() { unsetenv(name_); }

 private:
  // The pointer is kept, not copied, so the name must outlive the object; callers pass string
  // literals.
  const char* name_;
};

// The reason expected when the deadline override is 2.
const std::string kDeadline2s = "no complete answer from the update server within 2 s";

TEST(UpdateServerBounds, DeadlineScalesWithTheImageAndTheOverrideIsChecked) {
  using K = HTTPRequest::Kind;
  const long base = HTTPRequest::kImageBaseSeconds;
  const int64_t rate = static_cast<int64_t>(HTTPRequest::kImageMinBytesPerSecond);
  const int64_t cap = static_cast<int64_t>(HTTPRequest::kMaxResponseBytes);
  struct Case {
    const char* name;
    const char* env;
    K kind;
    int64_t announced;
    uint64_t received;
    long seconds;
  };
  // A query gets kQueryDeadlineSeconds whatever its size. An image gets base plus the larger of
  // the announced and received bytes divided by rate, rounded up (100*rate+1 bytes gives base+101)
  // and bounded by the size cap; -1 means unknown size. The override is used only when it is a
  // whole decimal from 1 to 3600, and any other text is ignored.
  const Case cases[] = {
      {"query", nullptr, K::Query, 1000000, 0, HTTPRequest::kQueryDeadlineSeconds},
      {"image of announced size", nullptr, K::Image, 100 * rate, 10, base + 100},
      {"part of a second rounds up", nullptr, K::Image, 100 * rate + 1, 0, base + 101},
      {"unknown size: what arrived so far", nullptr, K::Image, -1, 7 * rate, base + 7},
      {"more than announced arrived", nullptr, K::Image, rate, 3 * rate, base + 3},
      {"bounded by the size cap", nullptr, K::Image, 4 * cap, 0, base + cap / rate},
      {"override", "2", K::Image, 100 * rate, 0, 2},
      {"override of a query", "3600", K::Query, -1, 0, 3600},
      {"override of 0 ignored", "0", K::Query, -1, 0, HTTPRequest::kQueryDeadlineSeconds},
      {"override above the bound ignored", "3601", K::Image, -1, 0, base},
      {"negative override ignored", "-5", K::Query, -1, 0, HTTPRequest::kQueryDeadlineSeconds},
      {"override with trailing text ignored", "2s", K::Query, -1, 0, HTTPRequest::kQueryDeadlineSeconds},
      {"empty override ignored", "", K::Query, -1, 0, HTTPRequest::kQueryDeadlineSeconds},
      {"overflowing override ignored", "99999999999999999999", K::Query, -1, 0,
       HTTPRequest::kQueryDeadlineSeconds},
  };
  for (const auto& c : cases) {
    // Set or unset per iteration, so each case sees only its own override.
    ScopedEnv env("UPDATER_SERVER_DEADLINE_SECONDS", c.env);
    EXPECT_EQ(HTTPRequest::DeadlineSeconds(c.kind, c.announced, c.received), c.seconds) << c.name;
  }
}

// A peer that keeps sending a byte now and then never reaches the stall window: the deadline
// ends the request, for queries and image downloads alike.
TEST(UpdateServerBounds, TrickledAnswerEndsAtTheDeadline) {
  ScopedEnv env("UPDATER_SERVER_DEADLINE_SECONDS", "2");
  struct Case {
    const char* name;
    std::string head;
    std::function<bool(const std::string&)> call;
  };
  std::string out;
  // A query that gets an open-ended head, and an image that announces 100000 bytes after its "ok"
  // line.
  const Case cases[] = {
      {"query, silent after the head", CannedHttpServer::OpenEndedHead(),
       [](const std::string& url) { return UpdateServerRequest::ping(url.c_str()); }},
      {"image, announced length",
       "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\nok\n",
       [&out](const std::string& url) { return UpdateServerRequest::GetBuild(1, "fw", "1", out, url.c_str()); }},
  };
  for (const auto& c : cases) {
    CannedHttpServer server;
    CannedHttpServer::Answer trickle;
    trickle.bytes = c.head;
    // A byte every 200 ms stays well inside the stall window, so only the overall deadline can end
    // the request.
    trickle.trickleMs = 200;
    server.AnswerFor("", trickle);
    LogCapture log(DEBUG_ServerComm);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.call(server.url())) << c.name;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // AbandonedReason reports the deadline, and the same text appears in the log.
    EXPECT_EQ(UpdateServerRequest::AbandonedReason(), kDeadline2s) << c.name;
    EXPECT_NE(log.Text().find(" ==> [" + kDeadline2s + "]\n"), std::string::npos) << log.Text();
    // Far below the trickle's own end: the client gave up, not the peer.
    EXPECT_LT(elapsed, std::chrono::seconds(2 + HTTPRequest::kConnectTimeoutSeconds)) << c.name;
    // The failed image download leaves out empty.
    EXPECT_EQ(out, "") << c.name;
  }
  // The reason belongs to the failed query only.
  CannedHttpServer server;
  // A request that succeeds clears the reason left by the failed one.
  ASSERT_TRUE(UpdateServerRequest::ping(server.url().c_str()));
  EXPECT_EQ(UpdateServerRequest::AbandonedReason(), "");
}

// The cap counts what arrives, whatever the head announces.
TEST(UpdateServerBounds, AnswersAboveTheCapAreRefused) {
  const std::string tooLarge = "the update server's answer exceeds the limit of 4096 bytes";
  struct Case {
    const char* name;
    const char* cap;
    std::string head;
    uint64_t fill;
    std::string reason;  // empty: accepted
  };
  // With a cap of 4096: 3 bytes of "ok\n" plus 4093 fill is exactly 4096 and is accepted, while
  // 4094 fill gives 4097 and is refused. With no override, announcing 134217729 bytes is refused
  // even though only "ok\n" arrives.
  const Case cases[] = {
      {"no length, exactly the cap", "4096", CannedHttpServer::OpenEndedHead() + "ok\n", 4093, ""},
      {"no length, one byte more", "4096", CannedHttpServer::OpenEndedHead() + "ok\n", 4094, tooLarge},
      {"no length, far more", "4096", CannedHttpServer::OpenEndedHead() + "ok\n", 1 << 20, tooLarge},
      {"announced above the cap", "4096",
       "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nConnection: close\r\n\r\nok\n", 4997, tooLarge},
      {"chunked above the cap", "4096",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n2000\r\nok\n", 0x2000 - 3,
       tooLarge},
      {"announced above the built-in cap", nullptr,
       "HTTP/1.1 200 OK\r\nContent-Length: 134217729\r\nConnection: close\r\n\r\nok\n", 0,
       "the update server's answer exceeds the limit of 134217728 bytes"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("UPDATER_SERVER_MAX_BYTES", c.cap);
    CannedHttpServer server;
    CannedHttpServer::Answer answer;
    answer.bytes = c.head;
    answer.fillBytes = c.fill;
    server.AnswerFor("", answer);
    std::string image = "stale";
    const bool ok = UpdateServerRequest::GetBuild(1, "fw", "1", image, server.url().c_str());
    EXPECT_EQ(ok, c.reason.empty()) << c.name;
    EXPECT_EQ(UpdateServerRequest::AbandonedReason(), c.reason) << c.name;
    // An accepted image holds exactly the fill bytes after the "ok" line, and a refused one is
    // cleared from "stale".
    EXPECT_EQ(image.size(), ok ? c.fill : 0u) << c.name;
  }
}

TEST(BuildOrder, SplitVersion) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    V pieces;
  };
  // Exactly three dot-separated pieces, empty ones kept; any other count, "abc" included, gives an
  // empty vector.
  const Case cases[] = {
      {"2.10.4", {"2", "10", "4"}}, {"1..3", {"1", "", "3"}}, {"..", {"", "", ""}},
      {"1.2", {}},                  {"1.2.3.4", {}},          {"", {}},
      {"abc", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(UpdateServerRequest::SplitCorvantisVersion(c.text), c.pieces) << c.text;
}

std::vector<std::string> order_of(const Builds& builds) {
  std::vector<std::string> keys;
  for (const auto& p : UpdateServerRequest::SortBuildsByVersion(builds)) keys.push_back(p.first);
  return keys;
}

TEST(BuildOrder, NewestFirstWithMalformedVersionsLastByBuildNumber) {
  using K = std::vector<std::string>;
  struct Case {
    const char* name;
    Builds builds;
    K order;
  };
  // Pieces compare as numbers, so 2.10.0 is above 2.9.5, and modulo 256, so 1.256.0 ties with
  // 1.0.0 and keeps map order. Versions that are not three numbers, "3..4" included, come after
  // all well-formed ones, ordered by numeric build number (9 before 10, though the map holds "10"
  // first); the key x comes last.
  const Case cases[] = {
      {"numeric, not textual", {{"1", "2.9.5"}, {"2", "2.10.0"}, {"3", "10.0.0"}}, {"3", "2", "1"}},
      {"each number modulo 256", {{"1", "1.256.0"}, {"2", "1.0.1"}, {"3", "1.0.0"}}, {"2", "1", "3"}},
      {"malformed after well-formed, by build number",
       {{"10", "bad"}, {"9", "1.2"}, {"11", "1.0.0"}, {"100", ""}, {"2", "3..4"}, {"x", "7.7.7.7"}, {"12", "0.0.1"}},
       {"11", "12", "2", "9", "10", "100", "x"}},
      {"equal versions keep map order", {{"5", "1.0.0"}, {"4", "1.0.0"}, {"3", "2.0.0"}}, {"3", "4", "5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(order_of(c.builds), c.order) << c.name;
}

// The comparison must be a strict weak ordering for std::sort to be well-defined.
TEST(BuildOrder, ComparisonIsAStrictWeakOrdering) {
  // Mixes equal versions, malformed ones, a leading-zero key and a non-numeric key, so ties and
  // mixed kinds are compared.
  const Builds builds{{"1", "2.9.5"}, {"2", "2.10.0"}, {"3", "bad"},     {"4", "1.2"},   {"5", "2.9.5"},
                      {"6", ""},      {"7", "1..3"},   {"8", "1.256.0"}, {"9", "1.0.0"}, {"10", "x.y.z"},
                      {"011", "9.9.9"}, {"a", "0.0.0"}};
  const std::vector<std::pair<std::string, std::string>> items(builds.begin(), builds.end());
  const auto less = UpdateServerRequest::_sortVersion;
  for (const auto& a : items) {
    // Irreflexive, then asymmetric, then transitive for both the order and its ties, checked over
    // all 12*12*12 triples.
    EXPECT_FALSE(less(a, a));
    for (const auto& b : items) {
      if (a.first == b.first) continue;
      EXPECT_FALSE(less(a, b) && less(b, a)) << a.first << " " << b.first;
      for (const auto& c : items) {
        if (less(a, b) && less(b, c)) {
          EXPECT_TRUE(less(a, c)) << a.first << b.first << c.first;
        }
        // incomparability is transitive too
        const bool ab = !less(a, b) && !less(b, a), bc = !less(b, c) && !less(c, b);
        if (ab && bc) {
          EXPECT_TRUE(!less(a, c) && !less(c, a)) << a.first << b.first << c.first;
        }
      }
    }
  }
  // A full sort agrees with the pairwise order.
  const auto sorted = UpdateServerRequest::SortBuildsByVersion(builds);
  // No adjacent pair in the sorted result is out of order.
  for (size_t i = 0; i + 1 < sorted.size(); ++i) EXPECT_FALSE(less(sorted[i + 1], sorted[i])) << i;
}

TEST(Base64, DecodeTable) {
  struct Case {
    const char* text;
    bool ok;
    std::string bytes;
  };
  // Input must be a multiple of four in the standard alphabet, with one or two '=' only at the end
  // of the last group. Blanks, line breaks, URL-safe characters and high bytes are refused, and
  // empty input decodes to an empty, non-null result.
  const Case cases[] = {
      {"", true, ""},
      {"QQ==", true, "A"},
      {"QUI=", true, "AB"},
      {"QUJD", true, "ABC"},
      {"QUJDRA==", true, "ABCD"},
      {"+/+/", true, std::string("\xfb\xff\xbf", 3)},
      {"AAAA", true, std::string(3, '\0')},
      {"QUJ", false, ""},        // not a multiple of four
      {"QUJD\n", false, ""},     // line break
      {"QUJ\n", false, ""},      // line break inside a group
      {"QU JD", false, ""},      // blank
      {"QU*D", false, ""},       // outside the alphabet
      {"QUJ-", false, ""},       // URL-safe alphabet is not this one
      {"QUJ\x80", false, ""},    // high byte
      {"QU=D", false, ""},       // padding inside
      {"Q===", false, ""},       // three padding characters
      {"====", false, ""},
      {"QQ==QUJD", false, ""},   // padding before the last group
      {"QUJDQ=", false, ""},
  };
  for (const auto& c : cases) {
    size_t n = 12345;
    unsigned char* out = base64_decode(c.text, strlen(c.text), &n);
    EXPECT_EQ(out != nullptr, c.ok) << "[" << c.text << "]";
    if (out != nullptr) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.bytes) << c.text;
      // The decoded buffer carries a zero byte after its n bytes.
      EXPECT_EQ(out[n], 0) << c.text;
    }
    // Also reached on failure, where out is null.
    free(out);
  }
}

TEST(Base64, EncodeAndRoundTrip) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {{"", ""}, {"A", "QQ=="}, {"AB", "QUI="}, {"ABC", "QUJD"}, {"ABCD", "QUJDRA=="}};
  for (const auto& c : cases) {
    size_t n = 0;
    // Returns text ending in a zero byte, with its length in n.
    char* text = base64_encode(c.bytes.data(), c.bytes.size(), &n);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(n, strlen(c.text));
    free(text);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Lengths 0, 37, ..., 222, each with +0, +1 and +2, so every remainder modulo 3 and so every
  // padding form is round-tripped.
  for (size_t len = 0; len <= all.size(); len += 37) {
    for (size_t cut : {len, len + 1, len + 2}) {
      if (cut > all.size()) continue;
      size_t textLen = 0, outLen = 0;
      char* text = base64_encode(all.data(), cut, &textLen);
      unsigned char* out = base64_decode(text, textLen, &outLen);
      ASSERT_NE(out, nullptr) << cut;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), outLen), all.substr(0, cut));
      free(text);
      free(out);
    }
  }
}

}  // namespace
