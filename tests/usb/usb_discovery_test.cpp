// USB enumeration and the discovery entry point, against emulated modules.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/common/cvusb.h"
#include "corvantis/cvusb_context.h"
#include "corvantis/qDiscovery.h"
#include "corvantis/qLinkSpec.h"
#include "corvantis/qStream.h"
#include "device/common/qUSBStream.h"
#include "support/UsbRig.h"
#include "support/UsbTestbed.h"
#include "support/device/SpecCollector.h"

namespace {

using testsupport::Seen;
using testsupport::sCollect;

class UsbDiscoveryTest : public usbbed::RigTest {
 protected:
  void add(const std::string& serial, uint16_t productId = 0x000C,
           uint16_t vendorId = CORVANTIS_USB_VENDOR_ID) {
    usbbed::DeviceSpec spec;
    spec.serial = serial;
    spec.productId = productId;
    spec.vendorId = vendorId;
    bed_->add(spec);
  }
};

// Only modules whose serial-number string is the number as eight upper-case hexadecimal digits
// are reported, with their model from the product id.
TEST_F(UsbDiscoveryTest, ReportsWellFormedModules) {
  struct Case {
    std::string serial;
    uint16_t productId;
    uint16_t vendorId;
    bool reported;
  };
  const Case cases[] = {
      {"C5B31001", 0x0013, CORVANTIS_USB_VENDOR_ID, true},
      {"C5B3100", 0x000C, CORVANTIS_USB_VENDOR_ID, false},         // seven characters
      {"C5B310020", 0x000C, CORVANTIS_USB_VENDOR_ID, false},       // nine characters
      {"c5b31003", 0x000C, CORVANTIS_USB_VENDOR_ID, false},        // lower case
      {"C5B3100G", 0x000C, CORVANTIS_USB_VENDOR_ID, false},        // not hexadecimal
      {"0x1234AB", 0x000C, CORVANTIS_USB_VENDOR_ID, false},
      {" C5B3104", 0x000C, CORVANTIS_USB_VENDOR_ID, false},
      {"", 0x000C, CORVANTIS_USB_VENDOR_ID, false},                // no serial string
      {std::string(60, 'A'), 0x000C, CORVANTIS_USB_VENDOR_ID, false},
      {"C5B31005", 0x8005, CORVANTIS_USB_VENDOR_ID, false},        // product id bit 15
      {"C5B31006", 0x000C, 0x1D6C, false},                         // other vendor
      {"C5B31007", 0x7F21, CORVANTIS_USB_VENDOR_ID, true},
      {"00000000", 0x0002, CORVANTIS_USB_VENDOR_ID, true},
  };
  for (const auto& c : cases) add(c.serial, c.productId, c.vendorId);

  Seen seen;
  EXPECT_EQ(qDiscovery_EnumerateModules(USB, sCollect, &seen, 0), 3);
  ASSERT_EQ(seen.specs.size(), 3u);
  struct Expect {
    uint32_t serial;
    uint32_t model;
  } const expected[] = {{0xC5B31001, 0x13}, {0xC5B31007, 0x21}, {0, 0x02}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.serial);
    const linkSpec* match = nullptr;
    for (const auto& spec : seen.specs)
      if (spec.serialNumber == e.serial) match = &spec;
    ASSERT_NE(match, nullptr);
    EXPECT_EQ(match->type, USB);
    EXPECT_EQ(match->model, e.model);
    EXPECT_EQ(match->usbId, e.serial);
    EXPECT_EQ(match->module, 0u);
    EXPECT_EQ(match->router, 0u);
    EXPECT_EQ(match->routerSerialNumber, 0u);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(match);
    for (size_t i = 28; i < sizeof(linkSpec); ++i) ASSERT_EQ(bytes[i], 0) << i;
  }

  // The finders agree with the enumeration.
  linkSpec* found = qDiscovery_FindModule(USB, 0xC5B31007, 0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->model, 0x21u);
  EXPECT_EQ(found->type, USB);
  EXPECT_EQ(qLinkSpec_Destroy(&found), qErrNone);
  EXPECT_EQ(qDiscovery_FindModule(USB, 0xC5B31003, 0), nullptr);  // lower-case module
  EXPECT_EQ(qDiscovery_FindModule(USB, 0xC5B31099, 0), nullptr);  // not attached
  linkSpec* first = qDiscovery_FindFirstModule(USB, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first->serialNumber, 0u);  // the module reporting 0 is passed over
  qLinkSpec_Destroy(&first);
}

TEST_F(UsbDiscoveryTest, CallbackStopsTheEnumeration) {
  add("C5B32001");
  add("C5B32002");
  add("C5B32003");
  struct Case {
    const char* name;
    size_t acceptFirst, stopAfter;
    uint8_t result;
    size_t calls;
  } const cases[] = {
      {"accept all", SIZE_MAX, SIZE_MAX, 3, 3},
      {"accept first, stop", 1, 1, 1, 1},
      {"refuse first, stop", 0, 1, 0, 1},
      {"accept one of two", 1, 2, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    seen.acceptFirst = c.acceptFirst;
    seen.stopAfter = c.stopAfter;
    EXPECT_EQ(qDiscovery_EnumerateModules(USB, sCollect, &seen, 0x0100007F), c.result);
    EXPECT_EQ(seen.specs.size(), c.calls);
  }
}

// After an enumeration an open goes to the module's own device and opens no other; a noted
// place that another module holds now costs that one open more, and the module is still found
// (each device opened at most once) and noted at its new place.
TEST_F(UsbDiscoveryTest, OpenGoesToTheModulesPlaceFirst) {
  const uint32_t serials[] = {0xC5B31401, 0xC5B31402, 0xC5B31403, 0xC5B31404};
  std::vector<usbbed::Device*> devices;
  for (uint32_t serial : serials) {
    usbbed::DeviceSpec spec;
    char text[16];
    std::snprintf(text, sizeof text, "%08X", serial);
    spec.serial = text;
    devices.push_back(&bed_->add(spec));
  }
  auto opens = [&] {
    std::vector<size_t> n;
    for (usbbed::Device* d : devices) n.push_back(d->counters().opens);
    return n;
  };
  auto openAndClose = [](uint32_t serial) {
    qStream* stream = nullptr;
    EXPECT_EQ(qStream_CreateUSB(serial, &stream), qErrNone);
    qStream_Destroy(&stream);
  };
  Seen seen;
  EXPECT_EQ(qDiscovery_EnumerateModules(USB, sCollect, &seen, 0x0100007F), 4);
  EXPECT_EQ(opens(), (std::vector<size_t>{1, 1, 1, 1}));
  for (size_t i = 0; i < devices.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<size_t> expected = opens();
    ++expected[i];
    openAndClose(serials[i]);
    EXPECT_EQ(opens(), expected);
  }

  unsigned bus = 0, address = 0;
  ASSERT_EQ(std::sscanf(devices[2]->devnode().c_str(), "/dev/bus/usb/%u/%u", &bus, &address), 2);
  cvusb_location_remember("C5B31401", static_cast<uint8_t>(bus), static_cast<uint8_t>(address));
  std::vector<size_t> before = opens();
  openAndClose(serials[0]);
  std::vector<size_t> after = opens();
  EXPECT_EQ(after[0], before[0] + 1);
  EXPECT_EQ(after[2], before[2] + 1);
  for (size_t i = 0; i < devices.size(); ++i) EXPECT_LE(after[i], before[i] + 1);
  ++after[0];
  openAndClose(serials[0]);
  EXPECT_EQ(opens(), after);
}

// Transports without discovery here find nothing and never call back.
TEST_F(UsbDiscoveryTest, OtherTransports) {
  add("C5B33001");
  for (uint32_t type : {0u, 3u, 8u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(type);
    Seen seen;
    EXPECT_EQ(qDiscovery_EnumerateModules(static_cast<linkType>(type), sCollect, &seen, 0), 0);
    EXPECT_TRUE(seen.specs.empty());
    EXPECT_EQ(qDiscovery_FindFirstModule(static_cast<linkType>(type), 0), nullptr);
  }
  EXPECT_EQ(qDiscovery_EnumerateModules(USB, nullptr, nullptr, 0), 0);
  EXPECT_EQ(qDiscovery_FindModule(SERIAL, 0xC5B33001, 0), nullptr);
}

// Enumeration does not disturb a module that is open, and works across a context exit.
TEST_F(UsbDiscoveryTest, WhileAModuleIsOpen) {
  add("C5B34001");
  add("C5B34002");
  qStream* stream = nullptr;
  ASSERT_EQ(qStream_CreateUSB(0xC5B34001, &stream), qErrNone);
  Seen seen;
  EXPECT_EQ(qDiscovery_EnumerateModules(USB, sCollect, &seen, 0), 2);
  Corvantis_libusb_exit();
  Seen again;
  EXPECT_EQ(qDiscovery_EnumerateModules(USB, sCollect, &again, 0), 2);
  const uint8_t sync[] = {0xAD, 0x00};
  EXPECT_EQ(qStream_Write(stream, sync, sizeof sync), qErrNone);
  uint8_t answer[2] = {};
  EXPECT_EQ(qStream_Read(stream, answer, sizeof answer), qErrNone);
  EXPECT_EQ(answer[0], 2);
  EXPECT_EQ(qStream_Destroy(&stream), qErrNone);
}

}  // namespace
