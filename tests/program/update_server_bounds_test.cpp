// The Updater program against an update server that answers too slowly or too much: every
// server query of -B, -G, -J and of a recovery ends within its deadline with one error line
// and exit code 1, and a refused download leaves nothing in the store.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "server/HTTPRequest.h"
#include "sim/lpc/LpcSim.h"
#include "support/CannedHttpServer.h"
#include "support/UpdateServer.h"
#include "support/device/Subprocess.h"

namespace {

const long kDeadline = 2;  // UPDATER_SERVER_DEADLINE_SECONDS in these runs

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) { return std::ifstream(path).good(); }

CannedHttpServer::Answer Ok(const std::string& body) {
  CannedHttpServer::Answer a;
  a.bytes = CannedHttpServer::Ok(body);
  return a;
}

// A 200 answer that starts and then sends one byte every 200 ms, without end.
CannedHttpServer::Answer Trickle() {
  CannedHttpServer::Answer a;
  a.bytes = CannedHttpServer::OpenEndedHead() + "ok\n";
  a.trickleMs = 200;
  return a;
}

// A server that knows module 40F5849A and its build 1300; each case spoils one query.
const std::vector<std::pair<std::string, std::string>> kGoodAnswers = {
    {"op=hi&", "ok\n"},
    {"op=qu&", "ok\n1300\nstd\n"},
    {"op=builds&", "ok\n1300;2.11.0\n"},
    {"op=ent_jwt&", "ok\naaa.bbb.ccc\n"},
    {"op=fix&", "ok\n40F5849A\n1300\n"},
};

class ServerBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTempDir();
    for (const auto& op : kGoodAnswers) server_.AnswerFor(op.first, Ok(op.second));
  }
  void TearDown() override { RemoveTree(home_); }

  ProcessResult Run(std::vector<std::string> args, std::vector<std::string> env) {
    std::vector<std::string> argv{UpdateServer::UpdaterBinary(), "-i", home_ + "/.quorvan", "-u", server_.url()};
    argv.insert(argv.end(), args.begin(), args.end());
    env.insert(env.end(), {"HOME=" + home_, "no_proxy=*"});
    return RunProcess(argv, env, 120);
  }
  std::string Stored(const std::string& name) const { return home_ + "/.quorvan/updater/40F5849A/" + name; }

  std::string home_;
  CannedHttpServer server_;
};

TEST_F(ServerBounds, TrickledAnswerEndsTheCommandAtTheDeadline) {
  const std::string late = ": no complete answer from the update server within 2 s\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* op;
    std::string err;
  };
  const Case cases[] = {
      {"-B, ping", {"-B", "-d", "40F5849A"}, "op=hi&", "Server request failed for " + server_.url() + late},
      {"-B, list", {"-B", "-d", "40F5849A"}, "op=builds&", "Failed to retrieve builds for 40F5849A" + late},
      {"-J", {"-J", "-d", "40F5849A"}, "op=ent_jwt&", "Failed to retrieve jwt for 40F5849A" + late},
      {"-G, newest build", {"-G", "-d", "40F5849A"}, "op=qu&", "No build information for device" + late},
      {"-G, validation", {"-G", "-d", "40F5849A"}, "op=builds&", "Could not validate build 1300" + late},
      {"-G, image", {"-G", "-d", "40F5849A"}, "op=bird&", "Download failed" + late},
  };
  for (const auto& c : cases) {
    for (const auto& op : kGoodAnswers) server_.AnswerFor(op.first, Ok(op.second));  // undo the last case
    server_.AnswerFor(c.op, Trickle());
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = Run(c.args, {"UPDATER_SERVER_DEADLINE_SECONDS=" + std::to_string(kDeadline)});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    // The trickle itself goes on for minutes: ending far sooner means the deadline did it.
    EXPECT_LT(elapsed, std::chrono::seconds(kDeadline + HTTPRequest::kConnectTimeoutSeconds)) << c.name;
    EXPECT_FALSE(exists(Stored("1300.bird"))) << c.name;
    EXPECT_EQ(read_file(Stored(".settings")).find("LATEST_DOWNLOAD"), std::string::npos) << c.name;
  }
}

// The recovery asks the server which build belongs to the chip's fingerprint.
TEST_F(ServerBounds, TrickledRecoveryQueryEndsAtTheDeadline) {
  lpcsim::LpcSim chip;
  ASSERT_TRUE(chip.start());
  server_.AnswerFor("op=fix&", Trickle());
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = Run({"-U", "-t", "RECOVER", "-s", chip.ptyName()},
                              {"UPDATER_SERVER_DEADLINE_SECONDS=" + std::to_string(kDeadline)});
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::seconds(kDeadline + HTTPRequest::kConnectTimeoutSeconds));
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(r.err,
            "Failed to retrieve recovery information from Quorvan server: "
            "no complete answer from the update server within 2 s\n");
  for (const std::string& command : chip.commands()) EXPECT_NE(command.substr(0, 1), "E") << "erased";
}

// An image above the answer cap, announced or not, is refused and nothing is stored or
// recorded.
TEST_F(ServerBounds, OversizedImageIsRefusedAndNothingStored) {
  struct Case {
    const char* name;
    const char* cap;  // UPDATER_SERVER_MAX_BYTES, or none
    std::string head;
    uint64_t fill;
    std::string err;
  };
  const Case cases[] = {
      {"no length, above a lowered cap", "65536", CannedHttpServer::OpenEndedHead() + "ok\n", 100000,
       "Download failed: the update server's answer exceeds the limit of 65536 bytes\n"},
      {"announced above the built-in cap", nullptr,
       "HTTP/1.1 200 OK\r\nContent-Length: 200000000\r\nConnection: close\r\n\r\nok\n", 0,
       "Download failed: the update server's answer exceeds the limit of 134217728 bytes\n"},
  };
  for (const auto& c : cases) {
    CannedHttpServer::Answer answer;
    answer.bytes = c.head;
    answer.fillBytes = c.fill;
    server_.AnswerFor("op=bird&", answer);
    std::vector<std::string> env{"UPDATER_SERVER_MAX_BYTES"};
    if (c.cap != nullptr) env = {std::string("UPDATER_SERVER_MAX_BYTES=") + c.cap};
    const ProcessResult r = Run({"-G", "-d", "40F5849A"}, env);
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_FALSE(exists(Stored("1300.bird"))) << c.name;
    EXPECT_EQ(read_file(Stored(".settings")).find("LATEST_DOWNLOAD"), std::string::npos) << c.name;
  }
}

}  // namespace
