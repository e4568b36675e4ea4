/*
 * Carries out the upgrade command (cmdUPGRADE) with a connected module. Each request leaves
 * through _send as the command, a sub-command and up to 27 bytes, and each reply is taken by
 * _await, which matches the command and an expected sub-command. Loader and firmware images arrive
 * as payloads whose first 4 bytes hold a big-endian address. The data after those bytes goes
 * through _block_transfer, which sends DATA packets, or one UEI bytes set once CheckUEIDataSupport
 * has set useUEIData, and checks the module's byte sum when verifySum is on. TransferPrepare
 * yields the block size that FirmwareTransfer cuts pieces by, and each piece is followed by
 * FirmwareWrite. Progress, when set, takes the reports and decides stops at packet and piece
 * boundaries.
 */
#include "updater/UpdaterEntity.h"

#include <algorithm>
#include <cstdlib>

#include "base/Log.h"
#include "base/NumberText.h"
#include "base/BigEndian.h"
#include "corvantis/Link.h"
#include "corvantis/SystemClass.h"
#include "device/common/qTime.h"

using Quorvan::Corvantis::Module;
using Quorvan::Corvantis::SystemClass;

namespace {

// Buffer size for both directions: _send puts the sub-command plus data into it, so callers keep
// data at 27 bytes or fewer (a DATA packet is 1 + kDataBytes = 27), and _await clamps reply sizes
// to it.
constexpr uint32_t kReplyBytes = 28;
constexpr uint32_t kRebootPassMs = 50;  // the link drop is seen soon after it happens
// Together with the delay these set _reconnect's wait: 5 × 500 ms gives LoaderStart a 2500 ms
// deadline with 500 ms pauses.
constexpr uint32_t kReconnectAttempts = 5;
constexpr uint32_t kLoadReconnectDelayMs = 500;
// Top bit of the protocol feature word; only when it is set does CheckPooledPacketsSupport switch
// the link to pooled packets.
constexpr uint32_t kPooledPacketsFeature = 0x80000000u;

}  // namespace

UpdaterEntity::~UpdaterEntity() {}

// useUEIData is cleared so a reused entity sends DATA packets until CheckUEIDataSupport succeeds
// again; the base entity is bound to cmdUPGRADE at the given index.
void UpdaterEntity::init(Module* target, uint8_t index, bool verify, bool viaRouter) {
  module = target;
  verifySum = verify;
  indirect = viaRouter;
  useUEIData = false;
  EntityClass::init(target, cmdUPGRADE, index);
}

// The setting in seconds is scaled to milliseconds: the default 30 gives 30000, and the top 3600
// gives 3600000, well inside uint32_t.
uint32_t UpdaterEntity::RebootWaitMs() {
  return uint32_t(EnvNumber("UPDATER_REBOOT_WAIT_SECONDS", 1, kMaxRebootWaitSeconds, kRebootWaitSeconds,
                            DEBUG_Updater)) * 1000;
}

// The sent length is size + 1 for the sub-command byte; with size 0 data is never read, so nullptr
// is fine there.
qErr UpdaterEntity::_send(uint8_t sub, const uint8_t* data, uint8_t size) {
  uint8_t bytes[kReplyBytes];
  bytes[0] = sub;
  for (uint8_t i = 0; i < size; ++i) bytes[1 + i] = data[i];
  return sendPacket(cmdUPGRADE, uint8_t(size + 1), bytes);
}

// receivePacket is given the two match bytes, and n then carries the received length. Callers read
// their fields from reply[2] on. On error size is 0, so every caller's size check fails as well.
qErr UpdaterEntity::_await(uint8_t replySub, uint8_t* reply, uint8_t& size) {
  const uint8_t match[2] = {cmdUPGRADE, replySub};
  uint8_t n = 2;
  qErr err = receivePacket(match, &n, reply);
  size = err == qErrNone ? uint8_t(std::min<uint32_t>(n, kReplyBytes)) : 0;
  return err;
}

qErr UpdaterEntity::LoaderInit() {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
  qErr err = _send(val_UPGRADE_INIT, nullptr, 0);
  if (err != qErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", int(err));
    return err;
  }
  uint8_t reply[kReplyBytes];
  uint8_t size = 0;
  err = _await(val_UPGRADE_INIT, reply, size);
  if (err != qErrNone) return err;
  // The 4-byte base sits at reply[2..5], so 6 bytes is the shortest usable reply; the base is only
  // logged and never returned.
  if (size <= 5) return qErrPacket;
  const uint32_t base = ReadBigEndian32(reply + 2);
  Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", int(base), base);
  return qErrNone;
}

// Sends the flags and the payload's 4 address bytes, and the answer comes as a STATUS reply rather
// than PREPARE. blockSize is only read for the log on entry and is overwritten only on success, so
// on failure it keeps the caller's value.
qErr UpdaterEntity::TransferPrepare(const uint8_t* payload, uint32_t length, uint8_t flags, uint16_t& blockSize) {
  if (payload == nullptr || length < 4) return qErrParam;
  Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", int(length), flags, int(blockSize));
  Log::log(DEBUG_Network_FIRM,
           "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n", flags,
           payload[0], payload[1], payload[2], payload[3]);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", int(ReadBigEndian32(payload)));
  const uint8_t request[5] = {flags, payload[0], payload[1], payload[2], payload[3]};
  qErr err = _send(val_UPGRADE_PREPARE, request, sizeof request);
  if (err != qErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", int(err));
    return err;
  }
  uint8_t reply[kReplyBytes];
  uint8_t size = 0;
  err = _await(val_UPGRADE_STATUS, reply, size);
  if (err != qErrNone) return err;
  // reply[2] is the status (0 is success) and reply[3..4] hold the big-endian block size, hence at
  // least 5 bytes.
  if (size < 5 || reply[2] != 0) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
    return qErrInvalidOption;
  }
  const uint16_t size16 = ReadBigEndian16(reply + 3);
  if (size16 == 0) {  // nothing could ever be written in pieces of no bytes
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader reported a block size of 0.\n");
    return qErrSize;
  }
  blockSize = size16;
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n", int(blockSize));
  return qErrNone;
}

// The whole piece goes in one setUEIBytes call, so packets is set to 1 rather than counted. The
// bytes are added into the caller's sum only after the module accepted them.
qErr UpdaterEntity::_block_transfer_uei_helper(const uint8_t* data, uint32_t length, uint32_t& packets,
                                               uint32_t& sum) {
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n", int(length));
  qErr err = setUEIBytes(val_UPGRADE_DATA_UEI, data, length);
  if (err != qErrNone) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", int(err));
    return err;
  }
  for (uint32_t i = 0; i < length; ++i) sum += data[i];
  packets = 1;
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", int(length));
  return qErrNone;
}

// Sends one piece, either as one UEI set or in DATA packets of at most kDataBytes, then checks the
// byte sum. For example, 100 bytes go as 26, 26, 26 and 22, adding 4 to packets. packets is
// incremented rather than reset, so callers pass 0.
qErr UpdaterEntity::_block_transfer(const uint8_t* data, uint32_t length, uint32_t& packets) {
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
  uint32_t sum = 0;
  uint32_t done = 0;
  qErr err = qErrNone;
  if (useUEIData) {
    err = _block_transfer_uei_helper(data, length, packets, sum);
    if (err == qErrNone) done = length;
  } else {
    uint32_t resends = 0;
    while (done < length && err == qErrNone) {
      // A stop between packets returns qErrCancel at once, skipping the sum check.
      if (stopped()) return qErrCancel;
      const uint32_t n = std::min(length - done, kDataBytes);
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n", int(n));
      err = _send(val_UPGRADE_DATA, data + done, uint8_t(n));
      if (err != qErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", int(err));
        return err;
      }
      uint8_t reply[kReplyBytes];
      uint8_t size = 0;
      // break rather than return, so the transferred-bytes log still runs before err is returned
      // without a sum check.
      if (_await(val_UPGRADE_DATA, reply, size) != qErrNone || size < 3) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
        err = qErrPacket;
        break;
      }
      // The module echoes how many bytes it took. On a mismatch, done does not move, so continue
      // sends the same bytes again.
      if (reply[2] != n) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", int(reply[2]),
                 int(n));
        // resends is never reset after an accepted packet, so it bounds mismatches over the whole
        // piece: the sixth sets qErrPacket, and the loop condition then ends the loop.
        if (++resends > kMaxDataResends) {  // a module that keeps refusing fails the piece
          Log::log(DEBUG_Network_FIRM, "\nNETWORK: Giving up after %d resends.\n", int(kMaxDataResends));
          err = qErrPacket;
        }
        continue;
      }
      // The sum is uint32_t and wraps modulo 2^32, and it counts only bytes the module confirmed.
      for (uint32_t i = 0; i < n; ++i) sum += data[done + i];
      done += n;
      ++packets;
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", int(n),
               int(length - done), int(length));
    }
  }
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", int(done), int(length));
  if (err != qErrNone || !verifySum) return err;

  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
  // The send result is not checked; a send that fails shows up below as a missing STATUS reply.
  _send(val_UPGRADE_SUM, nullptr, 0);
  uint8_t reply[kReplyBytes];
  uint8_t size = 0;
  // Needs 7 bytes: the status at reply[2] and the module's big-endian sum at reply[3..6]. For
  // example, sent bytes 01 02 03 must come back as status 0 with sum 00000006.
  if (_await(val_UPGRADE_STATUS, reply, size) != qErrNone || size < 7) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
    return qErrPacket;
  }
  const uint32_t moduleSum = ReadBigEndian32(reply + 3);
  if (reply[2] == 0 && moduleSum == sum) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", reply[2], sum,
             moduleSum, int(packets));
    return qErrNone;
  }
  Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", reply[2], sum, moduleSum);
  return qErrInvalidOption;
}

// The 4 address bytes are only logged; the rest is one _block_transfer piece, so useUEIData and
// verifySum apply. A 4-byte payload sends no data but still gets the sum check when it is on.
qErr UpdaterEntity::LoaderTransfer(const uint8_t* payload, uint32_t length) {
  if (payload == nullptr || length < 4) return qErrParam;
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", ReadBigEndian32(payload),
           int(length - 4));
  uint32_t packets = 0;
  return _block_transfer(payload + 4, length - 4, packets);
}

// The module restarted into its loader: found again by the one wait policy, within the bound
// of the attempts the protocol allows. Through a router the router's link is made again.
qErr UpdaterEntity::_reconnect(uint32_t delayMs) {
  linkSpec spec{};
  // Waiting by serial number needs a link spec that can be read and a non-zero serial.
  const bool known = module->getLinkSpecifier(&spec) == qErrNone && spec.serialNumber != 0;
  qErr err = qErrConnection;
  // Through a router, or without a serial number, there is a single disconnect and reconnect of
  // the same link instead of a wait.
  if (indirect || !known) {
    Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n", 1, 1);
    module->disconnect();
    err = module->reconnect();
  } else {
    Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect to [%08X] within %d ms\n", spec.serialNumber,
             int(kReconnectAttempts * delayMs));
    // The deadline is kReconnectAttempts × delayMs, pausing delayMs between tries, and it ends
    // early once progress asks to stop.
    Quorvan::Corvantis::ModuleWait wait;
    wait.deadlineMs = kReconnectAttempts * delayMs;
    wait.pauseMs = delayMs;
    wait.keepWaiting = [this]() { return !stopped(); };
    err = module->waitAndConnect(spec.serialNumber, wait);
  }
  if (err == qErrNone) {
    Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
  } else {
    // Any failed reconnect leaves the module disconnected.
    module->disconnect();
    Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device (%d)\n", int(err));
  }
  return err;
}

// The LOAD reply may never come because the module restarts into its loader. In that case the link
// is made again and LOAD is awaited once more. Every failure past the first await is returned as
// qErrTimeout, and the real error is only logged.
qErr UpdaterEntity::LoaderStart() {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
  qErr err = _send(val_UPGRADE_LOAD, nullptr, 0);
  if (err != qErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", int(err));
    return err;
  }
  uint8_t reply[kReplyBytes];
  uint8_t size = 0;
  if (_await(val_UPGRADE_LOAD, reply, size) == qErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
    return qErrNone;
  }
  err = _reconnect(kLoadReconnectDelayMs);
  if (err != qErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", int(err),
             qError_GetErrorText(err));
    return qErrTimeout;
  }
  err = _await(val_UPGRADE_LOAD, reply, size);
  if (err == qErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
    return qErrNone;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", int(err),
           qError_GetErrorText(err));
  return qErrTimeout;
}

// The count goes as 16 bits, big-endian: 1024 is sent as 04 00. Higher bits are dropped, which
// FirmwareTransfer's pieces never reach because each is at most a uint16_t blockSize. The STATUS
// reply must carry status 0.
qErr UpdaterEntity::FirmwareWrite(uint32_t count) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n", int(count));
  const uint8_t request[2] = {uint8_t(count >> 8), uint8_t(count)};
  qErr err = _send(val_UPGRADE_WRITE, request, sizeof request);
  if (err != qErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", int(err), qError_GetErrorText(err));
    return err;
  }
  uint8_t reply[kReplyBytes];
  uint8_t size = 0;
  if (_await(val_UPGRADE_STATUS, reply, size) != qErrNone || size < 3 || reply[2] != 0) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
    return qErrInvalidOption;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
  return qErrNone;
}

// Splits the data after the address into blockSize pieces, each sent and then written. For
// example, 2500 data bytes with blockSize 1024 give pieces of 1024, 1024 and 452 and three writes.
// Stops are checked before each piece, and progress is finished on every exit.
qErr UpdaterEntity::FirmwareTransfer(const uint8_t* payload, uint32_t length, uint16_t blockSize) {
  if (payload == nullptr || length < 4) return qErrParam;
  if (blockSize == 0) return qErrSize;
  Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", ReadBigEndian32(payload),
           int(length - 4));
  const uint8_t* data = payload + 4;
  uint32_t remaining = length - 4;
  qErr err = qErrNone;
  while (remaining > 0 && err == qErrNone) {
    if (stopped()) {
      err = qErrCancel;
      break;
    }
    const uint32_t n = std::min<uint32_t>(remaining, blockSize);
    uint32_t packets = 0;
    err = _block_transfer(data, n, packets);
    if (err != qErrNone) break;
    data += n;
    remaining -= n;
    // The reported totals include the 4 address bytes: with length 2504 the first piece reports
    // 1028 of 2504, and the last one reports 2504.
    if (progress != nullptr) progress->transferred(length - remaining, length);
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", int(n), int(remaining),
             int(length));
    // A failed write ends the loop through its condition.
    err = FirmwareWrite(n);
  }
  if (progress != nullptr) progress->finished();
  Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n", int(length - remaining), int(length));
  // A cancellation is returned without being logged as a failure.
  if (err != qErrNone && err != qErrCancel) Log::log(0, "NETWORK: Failed to transfer firmware\n");
  return err;
}

// Only the REBOOT send result is returned. The link is then polled every 50 ms until it drops, the
// wait runs out, a stop is asked for, or, through a router, after the first pass. A link that
// never drops is not an error.
qErr UpdaterEntity::LoaderReboot() {
  Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
  qErr result = _send(val_UPGRADE_REBOOT, nullptr, 0);
  if (result != qErrNone) Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
  // The link drops when the module restarts; one that never drops is waited for a bounded time.
  const uint64_t end = qTime_GetMonotonicMS() + RebootWaitMs();
  while (module->isConnected()) {
    qTime_MSSleep(kRebootPassMs);
    if (progress != nullptr) progress->waiting("Verifying Update");
    Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
    Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
    if (indirect || stopped()) break;
    if (qTime_GetMonotonicMS() >= end) {
      Log::log(DEBUG_Network_FIRM, "NETWORK: Link did not drop after the reboot; going on\n");
      break;
    }
  }
  if (progress != nullptr) progress->finished();
  return result;
}

// useUEIData is set only on success; the error goes back so the caller can choose DATA packets.
qErr UpdaterEntity::CheckUEIDataSupport() {
  qErr err = module->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, 0x80);
  Log::log(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", int(err));
  if (err == qErrNone) useUEIData = true;
  return err;
}

// Reads the feature word through a SystemClass at index 0. qErrNone without the feature bit means
// nothing changed, so success does not prove pooled packets are on. A module without a link gives
// qErrConnection.
qErr UpdaterEntity::CheckPooledPacketsSupport() {
  SystemClass system;
  system.init(module, 0);
  uint32_t features = 0;
  qErr err = system.getProtocolFeatures(&features);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n", int(features), int(err));
  if (err != qErrNone) return err;
  if ((features & kPooledPacketsFeature) == 0) return qErrNone;
  Quorvan::Corvantis::Link* link = module->getLink();
  if (link == nullptr) return qErrConnection;
  return link->enablePooledPackets(true);
}
