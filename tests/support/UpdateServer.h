// The reference update server (sim/updateserver) as a test fixture: a catalog written by the
// test, the server on a loopback port chosen by the system, and a throwaway certificate
// authority for HTTPS.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/device/Subprocess.h"

// Writes a catalog directory in the layout the server reads.
class CatalogWriter {
 public:
  explicit CatalogWriter(std::string root);
  const std::string& root() const { return root_; }

  // Lists the build and, unless image is null, stores its image (raw BIRD bytes).
  void AddBuild(unsigned serial, unsigned build, const std::string& version, const std::string* image);
  // Stores a build's image as ready Base64 text, served as it is.
  void AddEncodedImage(unsigned serial, unsigned build, const std::string& text);
  void SetNewest(unsigned serial, unsigned build, const std::string& firmware);
  void SetFeatures(unsigned serial, const std::vector<std::string>& features);
  void AddRecovery(const unsigned fingerprint[4], unsigned serial, unsigned build);
  void SetTokenKey(const std::string& key);

  std::string DeviceDir(unsigned serial) const;

 private:
  void Append(const std::string& path, const std::string& text);
  void Write(const std::string& path, const std::string& bytes);
  std::string root_;
};

// Runs corvantis-demo-catalog into dir (see sim/updateserver/demo_catalog.cpp for its content);
// throws when it fails.
void MakeDemoCatalog(const std::string& dir);

struct TestPki {
  std::string caCert;      // PEM of the certificate authority
  std::string serverCert;  // server certificate signed by it
  std::string serverKey;
};

// Makes a CA and a server certificate for subjectAltName `san` in dir with the openssl tool.
TestPki MakeTestPki(const std::string& dir, const std::string& san = "IP:127.0.0.1");

class UpdateServer {
 public:
  struct Options {
    Options(std::string catalogDir, std::string certFile = "", std::string keyFile = "", std::string stall = "")
        : catalog(std::move(catalogDir)), cert(std::move(certFile)), key(std::move(keyFile)), stallOp(std::move(stall)) {}
    std::string catalog;
    std::string cert, key;  // HTTPS when set
    std::string stallOp;    // --stall
    std::string bind = "127.0.0.1";
  };
  // Starts the server and waits (bounded) for its base URL; url() is empty when it failed.
  UpdateServer(const Options& options, const std::string& workDir);
  ~UpdateServer();

  const std::string& url() const { return url_; }
  // The server's standard error: one line per request.
  std::string Log() const;
  int Stop();

  static std::string Binary();
  static std::string UpdaterBinary();

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string errPath_;
  std::string url_;
};
