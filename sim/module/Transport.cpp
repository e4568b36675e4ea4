/*
 * Wraps POSIX sockets, pseudo-terminals and symbolic links as the simulator's transport
 * primitives, reporting failures as qErr codes, or -1 for the discovery socket, and closing any
 * descriptor opened before an error return. openTcpListener serves port 0 by trying random ports
 * below the system's range before letting the system choose. openPty and closePty manage a PtyPair
 * that holds both ends open. makeNodeLink replaces only a dangling link, and removeNodeLink
 * unlinks only a link still pointing at its target.
 */
#include "sim/module/Transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace modsim {

// Adds O_NONBLOCK to the existing flags; false when either fcntl fails.
bool setNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

namespace {

// Lowest port the system hands out for port 0.
uint16_t sEphemeralLow() {
  // Defaults used when the file cannot be opened.
  unsigned low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u %u", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  // A zero or out-of-range low bound also falls back to 32768.
  return static_cast<uint16_t>(low > 0 && low <= 65535 ? low : 32768);
}

qErr sOpenTcpListener(const std::string& bindAddress, uint16_t port, int& fd, uint16_t& boundPort);

}  // namespace

// A restarting module closes its listener and opens it again on the same port. A port the system
// chose could meanwhile be handed to another program asking for port 0 (another simulator, whose
// module a client would then reach), so port 0 means a free port below the system's range.
qErr openTcpListener(const std::string& bindAddress, uint16_t port, int& fd, uint16_t& boundPort) {
  if (port != 0) return sOpenTcpListener(bindAddress, port, fd, boundPort);
  constexpr uint16_t kLowest = 10000;
  const uint16_t end = sEphemeralLow();
  // Random picks only when there are at least two ports from 10000 up to the range start: a low of
  // 32768 draws from 10000 to 32767.
  if (end > kLowest + 1) {
    std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<unsigned> in(kLowest, end - 1u);
    for (int attempt = 0; attempt < 64; ++attempt) {
      qErr e = sOpenTcpListener(bindAddress, static_cast<uint16_t>(in(pick)), fd, boundPort);
      // Up to 64 tries; success or any error other than busy is returned at once, and only a busy
      // port leads to another try.
      if (e != qErrBusy) return e;
    }
  }
  // Fallback: the system picks the port.
  return sOpenTcpListener(bindAddress, 0, fd, boundPort);
}

namespace {

qErr sOpenTcpListener(const std::string& bindAddress, uint16_t port, int& fd, uint16_t& boundPort) {
  // fd stays -1 on every failure path.
  fd = -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, bindAddress.c_str(), &sa.sin_addr) != 1) return qErrParam;
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return qErrResource;
  int one = 1;
  // SO_REUSEADDR lets the restarting module bind its port again while old connections on it are
  // still in TIME_WAIT.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // errno is mapped before close, which may change it; qErrBusy is what makes the random search
    // retry.
    qErr e = errno == EADDRINUSE ? qErrBusy : errno == EACCES ? qErrPermission : qErrIO;
    close(s);
    return e;
  }
  socklen_t len = sizeof sa;
  // getsockname reports the port actually bound, which port 0 needs.
  if (listen(s, 4) != 0 || getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(s);
    return qErrIO;
  }
  fd = s;
  boundPort = ntohs(sa.sin_port);
  return qErrNone;
}

}  // namespace

qErr openPty(uint8_t vtimeTenths, PtyPair& out) {
  // Any earlier pair is closed first, so out may be reused.
  closePty(out);
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return qErrResource;
  char name[128];
  // grantpt, unlockpt and ptsname_r must all succeed before the slave can be opened by name.
  if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
    close(m);
    return qErrResource;
  }
  int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t{};
  if (s < 0 || tcgetattr(s, &t) != 0) {
    if (s >= 0) close(s);
    close(m);
    return qErrIO;
  }
  cfmakeraw(&t);
  // Raw mode, with CLOCAL to ignore modem lines and CREAD to enable receiving.
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 0;
  // VMIN 0 with VTIME: a read finding nothing returns after the timeout, 5 meaning half a second.
  t.c_cc[VTIME] = vtimeTenths;
  // Only the master is made non-blocking; the slave keeps the VTIME behaviour.
  if (tcsetattr(s, TCSANOW, &t) != 0 || !setNonBlocking(m)) {
    close(s);
    close(m);
    return qErrIO;
  }
  out.master = m;
  out.slave = s;
  out.slaveName = name;
  return qErrNone;
}

void closePty(PtyPair& p) {
  if (p.master >= 0) close(p.master);
  if (p.slave >= 0) close(p.slave);
  // Both fields reset to -1, so a second call closes nothing.
  p.master = p.slave = -1;
  p.slaveName.clear();
}

qErr makeNodeLink(const std::string& path, const std::string& target) {
  struct stat st{};
  // lstat looks at the path itself; stat follows the link and succeeds only when its target
  // exists.
  if (lstat(path.c_str(), &st) == 0) {
    struct stat tst{};
    // Busy when the path is not a link or its link target exists.
    if (!S_ISLNK(st.st_mode) || stat(path.c_str(), &tst) == 0) return qErrBusy;
    if (unlink(path.c_str()) != 0) return qErrPermission;  // dangling link from an earlier run
  }
  // EACCES and EPERM map to qErrPermission, every other failure to qErrIO.
  if (symlink(target.c_str(), path.c_str()) != 0) return errno == EACCES || errno == EPERM ? qErrPermission : qErrIO;
  return qErrNone;
}

void removeNodeLink(const std::string& path, const std::string& target) {
  char buf[PATH_MAX];
  // One byte is kept for the terminator, since readlink does not write one.
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n < 0) return;
  buf[n] = 0;
  // Unlinks only while the link still names target, so a link replaced by another run is left
  // alone.
  if (target == buf) unlink(path.c_str());
}

int openDiscoverySocket(const std::string& interfaceAddress) {
  in_addr iface{};
  iface.s_addr = htonl(INADDR_ANY);
  // An empty address keeps INADDR_ANY, letting the system choose the interface; an unparsable one
  // gives -1.
  if (!interfaceAddress.empty() && inet_pton(AF_INET, interfaceAddress.c_str(), &iface) != 1) return -1;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return -1;
  int one = 1;
  // SO_REUSEADDR lets other sockets that also set it bind port 9888 too.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kDiscoveryRequestPort);
  // Bound to any address, so datagrams sent to the group on port 9888 are received.
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  ip_mreq mreq{};
  inet_pton(AF_INET, kDiscoveryGroup, &mreq.imr_multiaddr);
  mreq.imr_interface = iface;
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
    close(s);
    return -1;
  }
  return s;
}

}  // namespace modsim
