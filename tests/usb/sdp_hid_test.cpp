// The serial download protocol over USB HID: the loader's reports reach the simulated boot ROM
// through a hidraw node that umockdev emulates (hidapi opens it by vendor and product id).
#include <gtest/gtest.h>

#include "recovery/HID_SDPLoader.h"
#include "recovery/SDPLoader.h"
#include "sim/sdp/SdpSim.h"
#include "support/UsbTestbed.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(SdpHid, LoaderReportsAreFullSizeAndTheRomTakesTheAnnouncedBytes) {
  if (!usbbed::available()) GTEST_SKIP() << "needs umockdev-wrapper";
  if (!sdpsim::hidSupported()) GTEST_SKIP() << "simulator built without umockdev";
  sdpsim::SdpSim sim;
  ASSERT_EQ(sim.start({false, true}), qErrNone);

  Bytes image(2500);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + 1);
  SDPLoader loader;
  loader.setLoader(std::make_unique<HID_SDPLoader>(HID_SDPLoader::kRomVendorId, HID_SDPLoader::kRomProductId));
  ASSERT_EQ(loader.init(), 0);
  EXPECT_EQ(loader.writeLoader(image, 0x20000000), 0);
  // Probe, WRITE_FILE, then three data reports: the last one padded to the full report size.
  EXPECT_EQ(sim.counters().hidReports, (std::vector<size_t>{17, 17, 1025, 1025, 1025}));
  EXPECT_EQ(sim.counters().rom.dataBytes, 2500u);
  EXPECT_EQ(sim.memory(0x20000000, 2500), image);
  EXPECT_EQ(sim.memory(0x20000000 + 2500, 4), Bytes(4, 0));  // the padding is not written

  uint64_t id = 0;
  EXPECT_EQ(loader.getFingerprint(id), 0);
  EXPECT_EQ(id, sdpsim::SdpConfig{}.uniqueId);
  loader.startLoader(0x20000000);
  EXPECT_TRUE(sim.waitFor([](const sdpsim::SdpCounters& c) { return c.rom.jumps == 1; }, 2000));
}

TEST(SdpHid, SilentRomAndMissingDevice) {
  if (!usbbed::available()) GTEST_SKIP() << "needs umockdev-wrapper";
  if (!sdpsim::hidSupported()) GTEST_SKIP() << "simulator built without umockdev";
  {
    SDPLoader loader;
    loader.setLoader(std::make_unique<HID_SDPLoader>(0x1FC9, 0x0135));  // no such device
    EXPECT_EQ(loader.init(), 6);
  }
  sdpsim::SdpSim sim;
  ASSERT_EQ(sim.start({false, true}), qErrNone);
  sdpsim::SdpFaults f;
  f.silent = true;
  sim.setFaults(f);
  SDPLoader loader;
  loader.setLoader(std::make_unique<HID_SDPLoader>(HID_SDPLoader::kRomVendorId, HID_SDPLoader::kRomProductId));
  ASSERT_EQ(loader.init(), 0);
  EXPECT_EQ(loader.writeLoader(Bytes(10, 1), 0x20000000), 2);
  EXPECT_EQ(sim.counters().hidReports.size(), 5u);  // five probes
}

}  // namespace
