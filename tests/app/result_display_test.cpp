// Result lists that main shows: devices, fingerprint, builds and token.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/RecordingDisplay.h"
#include "app/ResultDisplay.h"
#include "updater/Updater.h"

namespace {

// With no devices, only the heading with the transport in parentheses and one indented "No devices
// found." line appear, with no column header.
TEST(DeviceList, EmptyListUnderTheUsbHeading) {
  RecordingDisplay display;
  _display_device_list(display, {}, USB);
  EXPECT_EQ(display.infos,
            (std::vector<std::string>{"Discovered Devices: (USB)", "    No devices found."}));
}

TEST(DeviceList, LinesPerTransportAndError) {
  DeviceInfo usb;
  usb.spec.type = USB;
  usb.spec.serialNumber = 0x40F5849A;
  usb.spec.module = 0x10;
  usb.spec.router = 0x02;
  usb.spec.model = 5;
  usb.modelName = "CV-Router";
  usb.versionMajor = 2;
  usb.versionMinor = 10;
  usb.versionPatch = 4;
  usb.build = 99528558;
  usb.name = "bench";

  DeviceInfo busy;
  busy.spec.type = USB;
  busy.spec.serialNumber = 0x0000ABCD;
  busy.error = 5;

  // A copy of the USB device that differs only in transport, IP address and error.
  DeviceInfo tcp = usb;
  tcp.spec.type = TCPIP;
  // ipAddress is kept in network byte order; 0x7F000001 prints as 127.0.0.1.
  tcp.spec.ipAddress = htonl(0x7F000001);
  tcp.error = 25;  // TCP devices always show their data line

  RecordingDisplay display;
  // A link type of 0 is printed as "Unknown".
  _display_device_list(display, {usb, busy, tcp}, static_cast<linkType>(0));
  // Five lines: the heading, the column header printed once, then one line per device.
  ASSERT_EQ(display.infos.size(), 5u);
  EXPECT_EQ(display.infos[0], "Discovered Devices: (Unknown)");
  EXPECT_EQ(display.infos[1],
            "    Device    Module   Router  Model          Firmware Version (Build)   "
            "[IP address]       Device Name");
  EXPECT_EQ(display.infos[2],
            "    40F5849A  10       02      CV-Router      2.10.4 (  99528558)         bench");
  // A USB device with a nonzero error shows its serial and the bracketed error text in place of
  // its data.
  EXPECT_EQ(display.infos[3],
            "    0000ABCD  [Error (5): Device in use. Close all other Quorvan associated "
            "applications.]");
  // Despite its error, the TCP device gets the full data line with the address in brackets before
  // the name.
  EXPECT_EQ(display.infos[4],
            "    40F5849A  10       02      CV-Router      2.10.4 (  99528558)        "
            "[127.0.0.1]        bench");
}

// Each word is printed as eight zero-padded uppercase hex digits, in index order.
TEST(Fingerprint, FourWordsInOrder) {
  RecordingDisplay display;
  Fingerprint fp;
  fp.words[0] = 0x1;
  fp.words[1] = 0xDEADBEEF;
  fp.words[2] = 0xABC;
  fp.words[3] = 0xFFFFFFFF;
  _display_fingerprint(display, fp);
  EXPECT_EQ(display.infos, (std::vector<std::string>{"[ 00000001 DEADBEEF 00000ABC FFFFFFFF ]"}));
}

// Versions are compared part by part as numbers, so 10.0.0 comes before 2.10.0, which comes before
// 2.9.5. Text comparison would put 2.9.5 first. Columns are padded to 15 characters and split by a
// tab, and the serial is printed as eight hex digits.
TEST(Builds, NewestVersionFirst) {
  RecordingDisplay display;
  _display_builds(display, {{"100", "2.9.5"}, {"200", "10.0.0"}, {"150", "2.10.0"}}, 0x2181F0EE);
  EXPECT_EQ(display.infos, (std::vector<std::string>{
                               "Build List for device [2181F0EE]:\n",
                               "Build          \tVersion        ",
                               "200            \t10.0.0         ",
                               "150            \t2.10.0         ",
                               "100            \t2.9.5          ",
                           }));
}

// An empty build list gives a single line. An empty token is still shown as an empty line.
TEST(Builds, EmptyListAndToken) {
  RecordingDisplay display;
  _display_builds(display, {}, 0x40F5849A);
  _display_jwt(display, "");
  EXPECT_EQ(display.infos, (std::vector<std::string>{"No builds found for device [40F5849A]", ""}));
}

// The constructor keeps the URL and store directory as given, starts with recoveryTarget 0 and
// ueiBytesLoad false, and refers to the caller's display object rather than a copy.
TEST(Updater, KeepsConstructionDataAndUeiFlag) {
  RecordingDisplay display;
  Updater updater("http://127.0.0.1:1/cgi/u", "/tmp/store", display);
  EXPECT_EQ(updater.serverUrl, "http://127.0.0.1:1/cgi/u");
  EXPECT_EQ(updater.storeDirectory, "/tmp/store");
  EXPECT_EQ(updater.recoveryTarget, 0);
  EXPECT_FALSE(updater.ueiBytesLoad);
  updater.Set_UEIBytes_Load(true);
  EXPECT_TRUE(updater.ueiBytesLoad);
  EXPECT_EQ(&updater.display, &display);
}

}  // namespace
