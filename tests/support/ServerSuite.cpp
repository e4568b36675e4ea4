/*
 * Start creates the scratch directory, lets the caller fill the catalog and launches the servers,
 * catching any exception into error so tests can report it; Ready turns that error or a server
 * without a URL into a failure, and Stop releases everything in reverse.
 */
#include "support/ServerSuite.h"

#include <cstdlib>
#include <exception>

#include "support/device/Subprocess.h"

void ServerSuite::Start(const std::function<void(const std::string& catalog)>& fill, bool withHttps) {
  // no_proxy "*" makes clients in this process reach the local servers directly rather than
  // through any configured proxy.
  setenv("no_proxy", "*", 1);
  try {
    dir = MakeTempDir();
    fill(catalog());
    http.reset(new UpdateServer({catalog()}, dir));
    if (withHttps) {
      pki.reset(new TestPki(MakeTestPki(dir + "/pki")));
      https.reset(new UpdateServer({catalog(), pki->serverCert, pki->serverKey}, dir));
    }
  } catch (const std::exception& e) {
    // Whatever was created before the failing step stays in place until Stop releases it.
    error = e.what();
  }
}

void ServerSuite::Stop() {
  http.reset();
  https.reset();
  pki.reset();
  // Servers are reset before the tree goes, since their log files live in dir.
  if (!dir.empty()) RemoveTree(dir);
  dir.clear();
  error.clear();
}

::testing::AssertionResult ServerSuite::Ready() const {
  if (!error.empty()) return ::testing::AssertionFailure() << error;
  if (http == nullptr || http->url().empty()) return ::testing::AssertionFailure() << "no HTTP server";
  if (pki != nullptr && (https == nullptr || https->url().empty()))
    return ::testing::AssertionFailure() << "no HTTPS server";
  return ::testing::AssertionSuccess();
}
