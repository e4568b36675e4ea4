// The console of an update over many modules: plain event lines in a log (phase changes and
// every 10 %), one line per module redrawn in place on a terminal, messages with the module's
// serial number.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/FleetConsole.h"
#include "support/MemoryStream.h"
#include "support/device/FileText.h"

namespace {

TEST(FleetConsole, LogGetsPhaseChangesAndTenPercentSteps) {
  MemoryStream out, err;
  {
    FleetConsole console(out.file(), err.file(), false, {0x5A9E0001, 0x5A9E0002});
    console.phase(1, "loader");
    for (int p : {0, 4, 9, 10, 11, 19, 25, 100, 100}) console.percent(1, p);
    console.phase(1, "firmware");
    console.percent(1, 35);
    console.waiting(0, "Waiting for module [5A9E0001]");
    console.waiting(0, "Waiting for module [5A9E0001]");
    console.message(0, "Failed to connect to module [5A9E0001]");
    console.done(0, "failed");
    console.done(1, "updated");
  }
  EXPECT_EQ(Lines(out.text()), (std::vector<std::string>{
                                   "[5A9E0002] loader",
                                   "[5A9E0002] loader 10%",
                                   "[5A9E0002] loader 20%",
                                   "[5A9E0002] loader 100%",
                                   "[5A9E0002] firmware",
                                   "[5A9E0002] firmware 30%",
                                   "[5A9E0001] Waiting for module [5A9E0001]",
                                   "[5A9E0001] failed",
                                   "[5A9E0002] updated",
                               }));
  EXPECT_EQ(err.text(), "[5A9E0001] Failed to connect to module [5A9E0001]\n");
}

TEST(FleetConsole, TerminalRedrawsTheModulesLineInPlace) {
  MemoryStream out, err;
  FleetConsole console(out.file(), err.file(), true, {0x5A9E0001, 0x5A9E0002, 0x5A9E0003});
  const std::string block = out.text();
  EXPECT_EQ(Lines(block).size(), 3u) << "one line per module";
  EXPECT_NE(block.find("  5A9E0002  waiting"), std::string::npos) << block;

  console.phase(1, "firmware");
  console.percent(1, 42);
  const std::string drawn = out.text().substr(block.size());
  // Up two lines (from below the block to the second module's), redraw, down again.
  const std::string last = "\x1b[2A\r\x1b[2K  5A9E0002  firmware       42%\x1b[2B\r";
  ASSERT_GE(drawn.size(), last.size()) << drawn;
  EXPECT_EQ(drawn.substr(drawn.size() - last.size()), last) << drawn;
  EXPECT_EQ(drawn.find('\n'), std::string::npos) << "nothing scrolls";

  // A message goes above the block, which is drawn again below it.
  const size_t before = out.text().size();
  console.message(2, "Birdfile failed validation");
  EXPECT_EQ(err.text(), "[5A9E0003] Birdfile failed validation\n");
  const std::string redrawn = out.text().substr(before);
  EXPECT_EQ(redrawn.find("\x1b[3A\r\x1b[J"), 0u) << redrawn;
  EXPECT_EQ(Lines(redrawn).size(), 3u);
}

}  // namespace
