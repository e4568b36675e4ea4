// Serial port settings on termios.
#include "qTermios.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

// Each index picks one entry of kSpeeds in order, so index 2 gives B9600.
speed_t qTermios_Speed(uint32_t baudIndex) {
  static const speed_t kSpeeds[] = {B2400, B4800, B9600, B19200, B38400, B57600, B115200, B230400};
  return baudIndex < sizeof kSpeeds / sizeof kSpeeds[0] ? kSpeeds[baudIndex] : B0;
}

struct termios qTermios_Raw(const struct termios& base, uint32_t baudIndex, uint32_t parity,
                            uint32_t dataBits, uint32_t stopBits) {
  struct termios t = base;
  // Assigning instead of OR-ing clears every other input flag taken from base, so no software flow
  // control or CR/NL translation carries over.
  t.c_iflag = IGNBRK;
  if (parity != 0) t.c_iflag |= IGNPAR;
  t.c_oflag = 0;
  t.c_lflag = 0;
  // c_cflag is rebuilt as well, so the character size, parity, stop-bit and hardware flow-control
  // bits of base are all dropped; only dataBits 1 selects CS7, and any other value gives CS8.
  t.c_cflag = CREAD | CLOCAL | (dataBits == 1 ? CS7 : CS8);
  // Only stopBits 1 sets two stop bits; any other value leaves one.
  if (stopBits == 1) t.c_cflag |= CSTOPB;
  if (parity != 0) t.c_cflag |= PARENB;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  speed_t speed = qTermios_Speed(baudIndex);
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  return t;
}

qErr qTermios_Open(const char* name, uint32_t baudIndex, uint32_t parity, uint32_t dataBits,
                   uint32_t stopBits, int* fdOut, struct termios* saved, struct termios* current) {
  *fdOut = -1;
  int fd;
  do {
    // An open interrupted by a signal is retried, so EINTR never reaches the caller as a failure.
    fd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    switch (errno) {
      case ENOENT: return qErrNotFound;
      case EACCES: return qErrPermission;
      default: return qErrIO;
    }
  }
  // The descriptor stays non-blocking: writes wait for the line with a bound of their own.
  if (tcgetattr(fd, saved) != 0) {
    close(fd);
    return qErrIO;
  }
  *current = qTermios_Raw(*saved, baudIndex, parity, dataBits, stopBits);
  // When either applying the raw settings or flushing fails, the saved settings are put back
  // before closing, so the port is left as it was found.
  if (tcsetattr(fd, TCSANOW, current) != 0 || tcflush(fd, TCIOFLUSH) != 0) {
    tcsetattr(fd, TCSANOW, saved);
    close(fd);
    return qErrIO;
  }
  *fdOut = fd;
  return qErrNone;
}

qErr qTermios_Close(int fd, const struct termios& saved) {
  if (fd < 0) return qErrParam;
  bool restored = tcsetattr(fd, TCSANOW, &saved) == 0;
  // The close is attempted even when the restore failed, so the descriptor is released either way;
  // either failure gives qErrIO.
  bool closed = close(fd) == 0;
  return restored && closed ? qErrNone : qErrIO;
}
