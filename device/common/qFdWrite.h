// Bounded writes to a descriptor of a line (a serial port, a device node).
#pragma once

#include <cstddef>
#include <cstdint>

#include "corvantis/qErr.h"

// Writes the n bytes to a descriptor in non-blocking mode (O_NONBLOCK): whenever the descriptor takes nothing,
// waits up to stallMs for it to become writable again (the wait restarts after every byte that
// goes out, so a slow line is not cut off, only one that stops taking bytes). At most maxCalls
// writes are made (0: no limit). *sent (optional) counts the bytes that went out.
// qErrNone when all went out; qErrTimeout when a wait ran out or the calls were used up;
// qErrIO when the descriptor fails or hangs up.
qErr qFd_WriteAll(int fd, const uint8_t* data, size_t n, uint32_t stallMs, size_t maxCalls, size_t* sent);

// Waits until the terminal's output queue is empty (the bytes have left the line), at most
// limitMs. qErrNone when it emptied, qErrTimeout when it did not in time, qErrIO when the
// queue cannot be read.
qErr qFd_DrainTerminal(int fd, uint32_t limitMs);
