// ThreadSanitizer and the messaging library: libzmq (not instrumented) hands the objects of a
// bind or connect from the calling thread to its I/O threads through lock-free queues that
// ThreadSanitizer cannot see, so every TCP socket looks like a race inside libzmq. Reports
// whose stacks pass through libzmq are suppressed. Include this in exactly one file of each
// test program that uses the sharing server or its client stream.
#pragma once

extern "C" const char* __tsan_default_suppressions() { return "race:libzmq.so.5\n"; }
