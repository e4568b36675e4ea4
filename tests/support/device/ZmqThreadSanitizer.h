// ThreadSanitizer and the messaging libraries, which are not instrumented:
// - libzmq hands the objects of a bind or connect from the calling thread to its I/O threads
//   through lock-free queues that ThreadSanitizer cannot see, so every TCP socket looks like a
//   race inside libzmq;
// - a beacon actor reads the process-wide beacon interface setting while it is configured, and
//   its answer reaches the configuring thread through libzmq, so the next change of the setting
//   (made under the beacon interface lock, after that answer) looks like a race with the read;
// - message data is copied by libzmq on one thread and read from its message on another; the
//   copy's stack is often lost by the time of the read.
// - a beacon actor sends the bytes its owner gave it, handed over by czmq through libzmq.
// Memory accesses made inside libzmq and czmq are ignored, and reports whose stacks pass
// through libzmq are suppressed.
// Include this in exactly one file of each test program that uses the sharing server, its
// client stream or beacons.
#pragma once

extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libzmq.so.5\n"
         "called_from_lib:libczmq.so.4\n"
         "race:libzmq.so.5\n";
}
