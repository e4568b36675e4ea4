// The process-wide libusb context shared by the USB transport and USB discovery.
//
// The context is made on first use and ended by Corvantis_libusb_exit; the next user makes a new
// one. Device handles and enumerations hold the context they started with, so ending it while a
// module is open only retires it: libusb_exit runs when the last holder lets go.
#pragma once

#include <cstdint>

struct libusb_context;

// The current context, made with libusb_init on first use; null when libusb cannot start.
// The process keeps ownership; callers do not end it themselves.
libusb_context* Corvantis_libusb_context();
// Makes sure the current context exists.
void Corvantis_libusb_init();
// Ends the current context (at once, or when its last holder lets go) and forgets it.
void Corvantis_libusb_exit();

// The current context, made on demand, with one hold taken on it; null when libusb cannot start.
// Every non-null result is given back with cvusb_context_release.
libusb_context* cvusb_context_hold();
void cvusb_context_release(libusb_context* context);

// Where a module was last seen on the bus (bus number and device address), by its serial-number
// text, as USB enumeration and opens find it. Only a hint: an open tries that device first and
// still checks its serial number; a module that moved is found by the full search.
void cvusb_location_remember(const char* serialText, uint8_t bus, uint8_t address);
bool cvusb_location_find(const char* serialText, uint8_t* bus, uint8_t* address);
