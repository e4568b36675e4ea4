// Serial port settings on termios.
#pragma once

#include <termios.h>

#include <cstdint>

#include "corvantis/qErr.h"

// Speed constant of a baud index: 0 = 2400, 1 = 4800, 2 = 9600, 3 = 19200, 4 = 38400,
// 5 = 57600, 6 = 115200, 7 = 230400; any other index gives B0 (hang up).
speed_t qTermios_Speed(uint32_t baudIndex);

// Raw settings derived from base: receiver on, modem lines ignored, no flow control, no line
// editing, translation or echo, break ignored, reads that return at once (VMIN 0, VTIME 0).
// parity nonzero: even parity out, bytes with framing or parity errors ignored in.
// dataBits 0 = 8, 1 = 7; stopBits 0 = one, 1 = two.
struct termios qTermios_Raw(const struct termios& base, uint32_t baudIndex, uint32_t parity,
                            uint32_t dataBits, uint32_t stopBits);

// Opens a port for reading and writing (no controlling terminal, non-blocking I/O), saves its
// settings in *saved, applies the raw settings (kept in *current) and discards pending bytes.
// ENOENT gives qErrNotFound, EACCES qErrPermission, other failures qErrIO; *fd is -1 then.
qErr qTermios_Open(const char* name, uint32_t baudIndex, uint32_t parity, uint32_t dataBits,
                   uint32_t stopBits, int* fd, struct termios* saved, struct termios* current);

// Puts the saved settings back and closes the port.
qErr qTermios_Close(int fd, const struct termios& saved);
