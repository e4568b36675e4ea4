// Interrupts in a process that uses the messaging library. By default that library catches
// SIGINT and SIGTERM on first use and only records them, so a program that has used it would
// no longer end on Ctrl+C. The device library keeps the system's handling instead.
#pragma once

// Called before the device library makes its first socket, actor or beacon: leaves SIGINT and
// SIGTERM with the handlers they had before the messaging library was used (it takes its own
// off again when it had already installed them). Safe to call from any thread, any number of
// times.
void zSysInterrupt_keepSystemHandling();

// Called after every poll wait of the device library's messaging threads: when the messaging
// library has recorded an interrupt (a host installed its handler), its handler is taken off,
// the process is sent SIGINT once, and the handler is put back, so that the interrupt ends the
// program as it would without that library.
void zSysInterruptHandler_process();
