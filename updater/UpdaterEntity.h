// The upgrade conversation with a running module (command 95): loader mode, block
// announcements, data in small packets or one UEI bytes set, byte sums, writes and the reboot.
#pragma once

#include <cstdint>

#include "base/Progress.h"
#include "corvantis/Entity.h"
#include "corvantis/Module.h"
#include "corvantis/qErr.h"

constexpr uint8_t cmdUPGRADE = 0x5F;
enum UpgradeSubCommand : uint8_t {
  val_UPGRADE_INIT = 0,
  val_UPGRADE_DATA = 1,
  val_UPGRADE_LOAD = 2,
  val_UPGRADE_PREPARE = 3,
  val_UPGRADE_SUM = 4,
  val_UPGRADE_WRITE = 5,
  val_UPGRADE_REBOOT = 6,
  val_UPGRADE_STATUS = 7,
  val_UPGRADE_DATA_UEI = 10,
};

class UpdaterEntity : public Quorvan::Corvantis::EntityClass {
 public:
  // Data bytes one DATA packet carries.
  static constexpr uint32_t kDataBytes = 26;
  // DATA packets of one piece sent again after a wrong count before the piece fails.
  static constexpr uint32_t kMaxDataResends = 5;
  // How long LoaderReboot waits for the link to drop (UPDATER_REBOOT_WAIT_SECONDS, 1-3600, changes it).
  static constexpr uint32_t kRebootWaitSeconds = 30;
  static constexpr uint32_t kMaxRebootWaitSeconds = 3600;

  virtual ~UpdaterEntity();

  void init(Quorvan::Corvantis::Module* module, uint8_t index, bool verifySum, bool indirect);
  // Where transfers and the reboot wait report, and whether to go on: data stops before the next
  // packet or piece with qErrCancel once it says no. Without one nothing is reported.
  void setProgress(Progress* p) { progress = p; }

  qErr LoaderInit();
  qErr TransferPrepare(const uint8_t* payload, uint32_t length, uint8_t flags, uint16_t& blockSize);
  qErr LoaderTransfer(const uint8_t* payload, uint32_t length);
  qErr LoaderStart();
  qErr CheckUEIDataSupport();
  qErr CheckPooledPacketsSupport();
  qErr FirmwareTransfer(const uint8_t* payload, uint32_t length, uint16_t blockSize);
  qErr FirmwareWrite(uint32_t count);
  qErr LoaderReboot();

  // The reboot wait in milliseconds: the environment's setting or the default.
  static uint32_t RebootWaitMs();

  Quorvan::Corvantis::Module* module = nullptr;
  bool verifySum = true;
  bool indirect = false;
  bool useUEIData = false;
  Progress* progress = nullptr;

 private:
  bool stopped() const { return progress != nullptr && !progress->keepGoing(); }
  qErr _reconnect(uint32_t delayMs);
  qErr _block_transfer(const uint8_t* data, uint32_t length, uint32_t& packets);
  qErr _block_transfer_uei_helper(const uint8_t* data, uint32_t length, uint32_t& packets, uint32_t& sum);
  // Sends cmdUPGRADE, sub and the bytes; awaits the reply starting cmdUPGRADE, replySub.
  qErr _send(uint8_t sub, const uint8_t* data, uint8_t size);
  qErr _await(uint8_t replySub, uint8_t* reply, uint8_t& size);
};
