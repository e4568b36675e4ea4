/*
 * Helpers for tests against the reference update server. CatalogWriter lays out a tree of
 * per-device directories, named by the serial in eight hex digits, holding build lists, images,
 * newest and features files, plus root-level recovery and token key files. MakeDemoCatalog and
 * MakeTestPki run external tools located through environment variables, and UpdateServer launches
 * the server binary as a child process and takes the first line it prints as its URL.
 */
#include "support/UpdateServer.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

std::string hex8(unsigned v) {
  char text[16];
  // Eight uppercase zero-padded hex digits: 0x1A2B gives "00001A2B".
  snprintf(text, sizeof(text), "%08X", v);
  return text;
}

std::string env_or(const char* name, const char* fallback) {
  const char* value = getenv(name);
  // Unset and empty both fall back, so the default paths resolve against the working directory.
  return value != nullptr && *value != '\0' ? value : fallback;
}

}  // namespace

CatalogWriter::CatalogWriter(std::string root) : root_(std::move(root)) {
  // mkdir results are ignored, so an existing root is reused; a missing parent shows up only when
  // later writes throw.
  mkdir(root_.c_str(), 0755);
  mkdir((root_ + "/devices").c_str(), 0755);
}

std::string CatalogWriter::DeviceDir(unsigned serial) const { return root_ + "/devices/" + hex8(serial); }

void CatalogWriter::Append(const std::string& path, const std::string& text) {
  // Append mode lets repeated AddBuild or AddRecovery calls build a list, one line each; a failed
  // open also ends as the stream error below.
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

void CatalogWriter::Write(const std::string& path, const std::string& bytes) {
  // Truncates, so newest, features and image files hold only the last call's content.
  std::ofstream out(path, std::ios::trunc | std::ios::binary);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

void CatalogWriter::AddBuild(unsigned serial, unsigned build, const std::string& version, const std::string* image) {
  mkdir(DeviceDir(serial).c_str(), 0755);
  Append(DeviceDir(serial) + "/builds", std::to_string(build) + " " + version + "\n");
  // With a null image the build is only listed; no .bird file is written.
  if (image != nullptr) Write(DeviceDir(serial) + "/" + std::to_string(build) + ".bird", *image);
}

void CatalogWriter::AddEncodedImage(unsigned serial, unsigned build, const std::string& text) {
  mkdir(DeviceDir(serial).c_str(), 0755);
  Write(DeviceDir(serial) + "/" + std::to_string(build) + ".b64", text + "\n");
}

void CatalogWriter::SetNewest(unsigned serial, unsigned build, const std::string& firmware) {
  mkdir(DeviceDir(serial).c_str(), 0755);
  Write(DeviceDir(serial) + "/newest", std::to_string(build) + " " + firmware + "\n");
}

void CatalogWriter::SetFeatures(unsigned serial, const std::vector<std::string>& features) {
  mkdir(DeviceDir(serial).c_str(), 0755);
  std::string text;
  for (const auto& f : features) text += f + "\n";
  Write(DeviceDir(serial) + "/features", text);
}

void CatalogWriter::AddRecovery(const unsigned fingerprint[4], unsigned serial, unsigned build) {
  // Example line: fingerprint 1, 2, 3, 4 with serial 0xABCD and build 7 gives "00000001 00000002
  // 00000003 00000004 0000ABCD 7".
  Append(root_ + "/recovery", hex8(fingerprint[0]) + " " + hex8(fingerprint[1]) + " " + hex8(fingerprint[2]) + " " +
                                  hex8(fingerprint[3]) + " " + hex8(serial) + " " + std::to_string(build) + "\n");
}

void CatalogWriter::SetTokenKey(const std::string& key) { Write(root_ + "/token.key", key); }

void MakeDemoCatalog(const std::string& dir) {
  const std::string tool = env_or("CORVANTIS_BUILD_DIR", ".") + std::string("/sim/updateserver/corvantis-demo-catalog");
  const ProcessResult r = RunProcess({tool, dir}, {}, 60);
  // A non-zero exit throws with the tool's error output in the message.
  if (r.exitCode != 0) throw std::runtime_error("corvantis-demo-catalog failed: " + r.err);
}

TestPki MakeTestPki(const std::string& dir, const std::string& san) {
  const std::string script = env_or("CORVANTIS_SOURCE_DIR", ".") + std::string("/tests/support/make-test-ca.sh");
  const ProcessResult r = RunProcess({"bash", script, dir, san}, {}, 60);
  if (r.exitCode != 0) throw std::runtime_error("make-test-ca.sh failed: " + r.err);
  // The three paths are derived by name, not checked; the script must have written them.
  return TestPki{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
}

std::string UpdateServer::Binary() {
  return env_or("CORVANTIS_BUILD_DIR", ".") + std::string("/sim/updateserver/corvantis-update-server");
}

std::string UpdateServer::UpdaterBinary() { return env_or("CORVANTIS_BUILD_DIR", ".") + std::string("/Updater"); }

UpdateServer::UpdateServer(const Options& options, const std::string& workDir) {
  static int counter = 0;
  // The counter gives each server started in this process its own log file: server-1.log,
  // server-2.log and so on.
  errPath_ = workDir + "/server-" + std::to_string(++counter) + ".log";
  std::vector<std::string> argv = {Binary(), "--catalog", options.catalog, "--bind", options.bind, "--port", "0"};
  if (!options.cert.empty()) {
    argv.insert(argv.end(), {"--tls-cert", options.cert, "--tls-key", options.key});
  }
  if (!options.stallOp.empty()) argv.insert(argv.end(), {"--stall", options.stallOp});
  process_.reset(new ChildProcess(argv, {}, errPath_));
  // The first line of the child's output is taken as the URL; ServerSuite::Ready treats an empty
  // one as a failed start.
  url_ = process_->ReadLine(20000);
}

UpdateServer::~UpdateServer() { Stop(); }

// Returns -1 when no child was created, otherwise what Terminate reports.
int UpdateServer::Stop() { return process_ ? process_->Terminate() : -1; }

std::string UpdateServer::Log() const {
  // Reads back the log file handed to the child at start; a missing file gives an empty string.
  std::ifstream in(errPath_);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
