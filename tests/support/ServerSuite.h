// What the tests of one suite share when they talk to the reference update server: a scratch
// directory with the catalog, the servers (HTTP, and HTTPS with a throwaway certificate
// authority when asked) and the set-up error, which every test then reports instead of being
// skipped.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "support/UpdateServer.h"

struct ServerSuite {
  std::string dir;
  std::string error;
  std::unique_ptr<TestPki> pki;
  std::unique_ptr<UpdateServer> http;
  std::unique_ptr<UpdateServer> https;

  // Makes the directory, lets fill write the catalog at dir + "/catalog", starts the servers.
  void Start(const std::function<void(const std::string& catalog)>& fill, bool withHttps = false);
  void Stop();
  // For SetUp: the set-up error, or a server without an address, as a failure.
  ::testing::AssertionResult Ready() const;
  std::string catalog() const { return dir + "/catalog"; }
};
