// Back ends of the cvusb device layer. Each entry refuses a record of the other mode with
// qErrMode; cvusb.cpp dispatches on the record's mode.
#pragma once

#include "cvusb.h"

struct cvusbBackend {
  qErr (*open)(cvusb* device, const char* serialText);          // caller's thread; waits on USB enumeration or open()
  qErr (*write)(cvusb* device, const uint8_t* data, size_t n);  // writer thread; bounded by the transfer time-outs
  qErr (*get)(cvusb* device, uint8_t* byte);                    // reader thread; waits up to 1000 ms
  qErr (*close)(cvusb* device);                                 // caller's thread, once reader and writer stopped
  void (*release)(cvusb* device);                               // from cvusb_destroy: closes what is still open
  void (*interrupt)(cvusb* device);                             // any thread: ends a waiting read; may be null
};

extern const cvusbBackend kCvusbLibusbBackend;
extern const cvusbBackend kCvusbNodeBackend;
