// USB enumeration of 1 and 8 emulated modules, against two baselines on the same bus: libusb's
// device-list call alone, and the bare libusb calls an enumeration makes per module (open, serial
// string, close). Runs under umockdev-wrapper (bench/run-usb-enumeration.sh). On the emulated bus
// every control transfer also waits for the emulation's reap hold, so wall time is dominated by
// the emulation; CPU time and the ratio to the bare calls show what the library adds.
#include <benchmark/benchmark.h>

#include <libusb.h>

#include <cstdio>
#include <memory>

#include "corvantis/cvusb_context.h"
#include "corvantis/qDiscovery.h"
#include "corvantis/qLinkSpec.h"
#include "usb/support/UsbTestbed.h"

namespace {

// A bus with n emulated modules; the shared context is made anew so that it sees them.
std::unique_ptr<usbbed::Testbed> sBus(int n) {
  Corvantis_libusb_exit();
  auto bed = std::make_unique<usbbed::Testbed>();
  for (int i = 0; i < n; ++i) {
    usbbed::DeviceSpec spec;
    char serial[16];
    std::snprintf(serial, sizeof serial, "C5B3B%03X", i);
    spec.serial = serial;
    spec.productId = static_cast<uint16_t>(0x0010 + i);
    bed->add(spec);
  }
  Corvantis_libusb_init();
  return bed;
}

bool sCount(const linkSpec*, bool* found, void*) {
  *found = true;
  return true;
}

bool sReady(benchmark::State& state) {
  if (usbbed::available()) return true;
  state.SkipWithError("runs under umockdev-wrapper");
  return false;
}

void BM_DeviceList(benchmark::State& state) {
  if (!sReady(state)) return;
  auto bed = sBus(static_cast<int>(state.range(0)));
  libusb_context* context = Corvantis_libusb_context();
  for (auto _ : state) {
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(context, &list);
    libusb_free_device_list(list, 1);
    if (n != state.range(0)) {
      state.SkipWithError("the bus does not list every module");
      break;
    }
  }
  Corvantis_libusb_exit();
}

void BM_EnumerateModules(benchmark::State& state) {
  if (!sReady(state)) return;
  int modules = static_cast<int>(state.range(0));
  auto bed = sBus(modules);
  for (auto _ : state) {
    uint8_t found = qDiscovery_EnumerateModules(USB, sCount, nullptr, 0);
    if (found != modules) {
      state.SkipWithError("not every module was reported");
      break;
    }
  }
  Corvantis_libusb_exit();
}

// The libusb calls that an enumeration makes per module, without the library around them.
void BM_OpenAndReadSerial(benchmark::State& state) {
  if (!sReady(state)) return;
  int modules = static_cast<int>(state.range(0));
  auto bed = sBus(modules);
  libusb_context* context = Corvantis_libusb_context();
  for (auto _ : state) {
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(context, &list);
    int read = 0;
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor descriptor;
      if (libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS) continue;
      libusb_device_handle* handle = nullptr;
      if (libusb_open(list[i], &handle) != LIBUSB_SUCCESS) continue;
      unsigned char text[32];
      if (libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text) == 8) ++read;
      libusb_close(handle);
    }
    libusb_free_device_list(list, 1);
    if (read != modules) {
      state.SkipWithError("not every module was read");
      break;
    }
  }
  Corvantis_libusb_exit();
}

}  // namespace

BENCHMARK(BM_DeviceList)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnumerateModules)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenAndReadSerial)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);
