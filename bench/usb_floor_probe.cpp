// Child program of usb_discovery_command_bench: bare libusb work on the emulated bus, whose CPU
// time is the part of an Updater run that the emulation and libusb cost on their own.
//   usb_floor_probe list       libusb start-up and the device list
//   usb_floor_probe serials    the same, and open, serial-number string and close of every device
//   usb_floor_probe wait MS    the same, then one bulk IN read on the first device that waits MS
//                              for a module that stays silent
#include <libusb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const bool serials = std::strcmp(argv[1], "list") != 0;
  const bool wait = std::strcmp(argv[1], "wait") == 0;
  const unsigned waitMs = wait && argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 0;
  libusb_context* context = nullptr;
  if (libusb_init(&context) != LIBUSB_SUCCESS) return 1;
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(context, &list);
  int result = count > 0 ? 0 : 1;
  for (ssize_t i = 0; serials && i < count; ++i) {
    libusb_device_descriptor descriptor;
    libusb_device_handle* handle = nullptr;
    if (libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS ||
        libusb_open(list[i], &handle) != LIBUSB_SUCCESS) {
      result = 1;
      continue;
    }
    unsigned char text[32];
    if (libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text) <= 0)
      result = 1;
    if (wait && i == 0) {
      unsigned char buffer[1024];
      int got = 0;
      if (libusb_claim_interface(handle, 0) != LIBUSB_SUCCESS ||
          libusb_bulk_transfer(handle, 0x81, buffer, sizeof buffer, &got, waitMs) != LIBUSB_ERROR_TIMEOUT)
        result = 1;
      libusb_release_interface(handle, 0);
    }
    libusb_close(handle);
  }
  if (list != nullptr) libusb_free_device_list(list, 1);
  libusb_exit(context);
  return result;
}
