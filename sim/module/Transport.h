// File-descriptor level pieces of the simulator's transports: the TCP listener, raw-mode
// pseudo-terminals, the device-node link and the discovery socket.
#pragma once

#include <cstdint>
#include <string>

#include "corvantis/qErr.h"

namespace modsim {

constexpr uint16_t kDiscoveryRequestPort = 9888;
constexpr uint16_t kDiscoveryAnswerPort = 9889;
constexpr const char* kDiscoveryGroup = "232.2.2.2";

bool setNonBlocking(int fd);

// Listening TCP socket on bindAddress:port (port 0: a free port below the system's range of
// ports it hands out itself); non-blocking.
qErr openTcpListener(const std::string& bindAddress, uint16_t port, int& fd, uint16_t& boundPort);

struct PtyPair {
  int master = -1;  // the module's side, non-blocking
  int slave = -1;   // kept open so the master never sees a hang-up between host sessions
  std::string slaveName;
};
// Pseudo-terminal with the slave in raw mode, VMIN 0 and VTIME vtimeTenths (reads that find
// nothing return after vtimeTenths / 10 s).
qErr openPty(uint8_t vtimeTenths, PtyPair& out);
void closePty(PtyPair& p);

// Makes path a symbolic link to target. An existing link whose target is gone is replaced;
// anything else at path is refused with qErrBusy.
qErr makeNodeLink(const std::string& path, const std::string& target);
// Removes path when it is a symbolic link to target.
void removeNodeLink(const std::string& path, const std::string& target);

// UDP socket on port 9888 that has joined 232.2.2.2 on the interface with the given IPv4
// address (empty: the system's choice); non-blocking. -1 on failure.
int openDiscoverySocket(const std::string& interfaceAddress);

}  // namespace modsim
