// The upgrade command (95): loader mode, loader and firmware blocks sent as DATA packets or as
// one UEI bytes set (option 10), byte sums, writes into a flash model, the loader start (the
// module restarts into its loader) and the reboot into the new firmware, whose version and
// build come from the image's info record. Fault switches make it misbehave on purpose.
#pragma once

#include <map>
#include <string>

#include "sim/module/UeiClass.h"

namespace modsim {

class ModuleCore;

constexpr uint8_t kCmdUpgrade = 95;
constexpr uint8_t kUpgradeDataUeiOption = 10;
constexpr uint32_t kDefaultLoadBase = 0x00010000;
constexpr uint16_t kDefaultUpgradeBlockSize = 256;
constexpr size_t kMaxUpgradePending = 64 * 1024;  // bytes a module takes between two writes
// A firmware image names its build and version with this tag followed by 64 bytes laid out as
// a BIRD info block: build, version, serial number, model, each 16 space-padded characters.
constexpr char kImageInfoTag[] = "CVIMGINF";

// The tag and record that name a firmware image (for images made by tools and tests).
std::vector<uint8_t> imageInfoRecord(const std::string& build, const std::string& version, const std::string& serial,
                                     const std::string& model);

struct UpgradeFaults {
  uint32_t wrongSums = 0;        // n SUM replies carry a wrong sum, from the one numbered wrongSumFrom on
  uint32_t wrongSumFrom = 1;     // number of the first SUM (from 1, counted since INIT) the fault hits
  uint32_t wrongDataCounts = 0;  // the next n DATA packets are refused: their reply counts one byte less
  uint32_t silentOnData = 0;     // the DATA packet with this number (from 1, counted since INIT) gets no reply; 0 off
  uint32_t hangOnData = 0;       // from the DATA packet with this number on, the upgrade command answers nothing; 0 off
  uint32_t vanishOnData = 0;     // at the DATA packet with this number the module drops its links for a minute; 0 off
  bool restartOnLoad = false;    // LOAD restarts the module at once; the loader answers it once the host syncs again
  bool keepLinkAtReboot = false; // REBOOT switches to the new firmware without dropping the connections
  bool keepOldFirmware = false;  // REBOOT restarts into the firmware the module had before the update
  uint32_t returnLateMs = 0;     // the restarts of LOAD and REBOOT keep the module away this much longer
  uint16_t blockSize = kDefaultUpgradeBlockSize;  // the block size PREPARE replies give (0 allowed, for tests)
};

// What the module saw of an upgrade, and its flash.
struct UpgradeRecord {
  bool loaderMode = false;      // from INIT until REBOOT
  bool loaderRunning = false;   // from LOAD until REBOOT
  uint32_t inits = 0;
  uint32_t prepares = 0;
  uint32_t dataPackets = 0;     // DATA packets accepted
  uint32_t dataRefused = 0;     // DATA packets answered with a wrong count or not at all
  uint32_t ueiTransfers = 0;    // UEI bytes sets accepted
  uint32_t sums = 0;
  uint32_t loads = 0;
  uint32_t reboots = 0;
  uint32_t loaderBytes = 0;     // bytes received for loader blocks
  uint32_t loaderDataPackets = 0;
  std::vector<uint32_t> writeSizes;  // byte count of every WRITE that succeeded
  std::map<uint32_t, std::vector<uint8_t>> flash;  // written regions by start address

  // Flash bytes from address on; unwritten bytes read as 0xFF.
  std::vector<uint8_t> read(uint32_t address, size_t length) const;
};

class UpgradeEntity : public UeiClass {
 public:
  UpgradeEntity();
  void handle(const Packet& request, Exchange& ex) override;
  void restarted(ModuleState& state) override;
  // A loader started by a restarting LOAD announces itself once the host syncs again.
  void synced(Exchange& ex) override;

  UpgradeFaults faults;
  UpgradeRecord record;

 private:
  void accept(const uint8_t* data, size_t n);
  void reboot(Exchange& ex);

  std::vector<uint8_t> pending_;  // received since the last WRITE
  uint32_t sum_ = 0;              // of the bytes received since the last SUM
  uint32_t writeAddress_ = 0;
  uint32_t dataSinceInit_ = 0;
  uint32_t sumsSinceInit_ = 0;
  bool hung_ = false;
  bool loaderBlock_ = false;
  bool announceLoad_ = false;
};

// The upgrade command class of a core made by registerCommandClasses.
UpgradeEntity& upgradeOf(ModuleCore& core);

}  // namespace modsim
