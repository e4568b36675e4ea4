// A module shared through a sharing server, for tests and benchmarks: a TCP device link to a
// module (the simulator's port), qLink_CreateServer in front of it and the client link it
// returns. Dropping the client link takes down the server and the device link.
#pragma once

#include <cstdint>
#include <string>

struct qServer;

namespace testsupport {

class SharedModule {
 public:
  SharedModule() = default;
  ~SharedModule() { stop(); }
  SharedModule(const SharedModule&) = delete;
  SharedModule& operator=(const SharedModule&) = delete;

  // Links to the module at moduleAddress:modulePort (IPv4 as stored) and shares it; the server
  // serves on interfaceAddress unless localOnly. False (see error()) on failure.
  bool start(uint32_t serialNumber, uint16_t modulePort, uint8_t localOnly = 1, uint32_t interfaceAddress = 0,
             uint32_t moduleAddress = 0x0100007F);
  // Destroys the client link (and with it the server and the device link).
  void stop();

  const std::string& error() const { return error_; }
  uint32_t client() const { return client_; }
  uint32_t device() const { return device_; }
  uint16_t port() const { return port_; }
  uint32_t address() const { return address_; }  // where the server serves (as stored)
  qServer* server() const;                       // the server attached to the device link

 private:
  uint32_t client_ = 0;
  uint32_t device_ = 0;
  uint16_t port_ = 0;
  uint32_t address_ = 0;
  std::string error_;
};

}  // namespace testsupport
