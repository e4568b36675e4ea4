/*
 * Runs one boot-ROM recovery as a fixed sequence of member steps, each tagged with its phase. The
 * chip's identity picks the LPC or i.MX path, then the image is chosen from the server or a given
 * file, programmed and restarted, and on the i.MX only, verified. The steps share state through
 * the job's members: chip_ from the fingerprint step selects the branches of program and restart,
 * and chooseImage fills file_. lpc_ is created by programLpc and used by restart, while loader_ is
 * created by programImx and used by restart and verify. So restart needs program to have run first
 * on the same job.
 */
#include "updater/RecoveryJob.h"

#include <cstdio>
#include <stdexcept>

#include "base/Log.h"
#include "corvantis/Module.h"
#include "device/common/qTime.h"
#include "recovery/NXPSerialClass.h"
#include "server/UpdateServerClient.h"
#include "updater/DisplayProgress.h"
#include "updater/FirmwareCheck.h"
#include "updater/RecoveryInternal.h"
#include "updater/Updater.h"
#include "updater/UpdaterEntity.h"
#include "updater/UpdaterInternal.h"

// Gives the label used in the phase log lines; "?" is returned only for a value outside the
// enumeration.
const char* RecoveryPhaseName(RecoveryPhase phase) {
  switch (phase) {
    case RecoveryPhase::Fingerprint: return "fingerprint";
    case RecoveryPhase::ChooseImage: return "choose image";
    case RecoveryPhase::Program: return "program";
    case RecoveryPhase::Restart: return "restart";
    case RecoveryPhase::Verify: return "verify";
  }
  return "?";
}

RecoveryResult ReadChipIdentity(Updater& updater, const FingerprintRequest& request, const StopRequest* stop,
                                ChipIdentity& out) {
  // Resetting out first means a failed read leaves no fingerprint from an earlier call. The LPC
  // ROM is tried first; only when it fails to connect, sync or answer is the chip taken to be an
  // i.MX, so out.rom is Imx even if the i.MX read then fails.
  out = ChipIdentity();
  if (_get_fingerprint_lpc(request.port, request.baudRate, out.fingerprint)) {
    out.rom = BootRom::Lpc;
    return RecoveryResult();
  }
  out.rom = BootRom::Imx;
  // A stop requested during the LPC attempt ends here, before the i.MX loader is written into RAM;
  // like every cancel, the failure has an empty message.
  if (stop != nullptr && stop->requested())
    return RecoveryResult::Failed(RecoveryPhase::Fingerprint, qErrCancel, "");
  return _imx_read_identity(updater, request, stop, out.fingerprint);
}

RecoveryJob::RecoveryJob(Updater& updater, RecoveryRequest request, const StopRequest* stop)
    : updater_(updater), request_(std::move(request)), stop_(stop) {}

RecoveryJob::~RecoveryJob() = default;

RecoveryResult RecoveryJob::run() {
  using Step = RecoveryResult (RecoveryJob::*)();
  // Each entry pairs a phase with the member that performs it; the loop calls them in this order
  // through pointers to member.
  static const std::pair<RecoveryPhase, Step> kPhases[] = {
      {RecoveryPhase::Fingerprint, &RecoveryJob::fingerprint}, {RecoveryPhase::ChooseImage, &RecoveryJob::chooseImage},
      {RecoveryPhase::Program, &RecoveryJob::program},         {RecoveryPhase::Restart, &RecoveryJob::restart},
      {RecoveryPhase::Verify, &RecoveryJob::verify},
  };
  // Taken before the first phase, so elapsedMs covers the whole job, fingerprint included.
  start_ = qTime_GetMonotonicMS();
  for (const auto& [phase, step] : kPhases) {
    // The LPC ROM cannot tell what the chip runs: once it started the flash, the job is done.
    if (phase == RecoveryPhase::Verify && chip_.rom != BootRom::Imx) break;
    Log::log(DEBUG_Updater, "Recovery phase: %s\n", RecoveryPhaseName(phase));
    // A stop seen before a phase fails that phase as cancelled without running it, so nothing
    // further touches the chip.
    RecoveryResult r = stopped() ? RecoveryResult::Failed(phase, qErrCancel, "") : (this->*step)();
    // Any failure while a stop is pending is reported as a cancel, even if the step returned
    // another error. It carries the signal number, or 0 when there is no stop request.
    if (!r.ok && (r.error == qErrCancel || stopped())) {
      r.error = qErrCancel;
      r.signal = stop_ != nullptr ? stop_->signalNumber() : 0;
    }
    if (!r.ok) return r;
  }
  // Success reports Verify as its phase on the LPC path too, where verify was skipped by the break
  // above.
  RecoveryResult done;
  done.phase = RecoveryPhase::Verify;
  return done;
}

uint64_t RecoveryJob::elapsedMs() const { return qTime_GetMonotonicMS() - start_; }

RecoveryResult RecoveryJob::fingerprint() {
  FingerprintRequest request;
  request.port = request_.port;
  request.serialNumber = request_.serialNumber;
  request.birdFile = request_.birdFile;
  // The fingerprint is always read at 115200 baud; request_.baudRate is used only for LPC
  // programming. The i.MX loader is left running (ResetAfter::No) so programImx can find it.
  request.baudRate = 115200;
  request.reset = ResetAfter::No;
  RecoveryResult r = ReadChipIdentity(updater_, request, stop_, chip_);
  // The ROM kind reaches the updater before the result is checked, so a failed i.MX read still
  // leaves Imx (1) there.
  updater_.recoveryTarget = static_cast<uint8_t>(chip_.rom);
  // Any failure's message is replaced by this one, a cancel's empty message included; the cause
  // from the read is kept.
  if (!r.ok) r.message = "Could not get Device Identifier";
  return r;
}

RecoveryResult RecoveryJob::chooseImage() {
  // With no BIRD file given, the server maps the four fingerprint words to the module's serial
  // number and a recovery build. An explicit request_.build wins over the server's build; with a
  // file given, build_ stays 0 and the request's serial number is used.
  if (request_.birdFile.empty()) {
    unsigned serial = 0, serverBuild = 0;
    const unsigned words[4] = {chip_.fingerprint.words[0], chip_.fingerprint.words[1], chip_.fingerprint.words[2],
                               chip_.fingerprint.words[3]};
    UpdateServerClient server(updater_.serverUrl);
    if (!server.GetRecoveryInfo(words, &serial, &serverBuild))
      return RecoveryResult::Failed(
          RecoveryPhase::ChooseImage, qErrNotFound,
          _server_error_text(server, "Failed to retrieve recovery information from Quorvan server"));
    request_.serialNumber = serial;
    build_ = request_.build != 0 ? request_.build : serverBuild;
  }
  try {
    // Every runtime_error from load_bird ends in the same message; the detail goes only to the
    // log.
    file_ = updater_.load_bird("Recovering", request_.birdFile, request_.serialNumber, build_, true);
  } catch (const std::runtime_error& e) {
    Log::log(DEBUG_Updater, "Recover_Firmware: %s\n", e.what());
    return RecoveryResult::Failed(RecoveryPhase::ChooseImage, qErrRead, "Failed to load bird file");
  }
  // An image that loaded but has no blocks is refused the same way as one that failed to load.
  if (file_.blocks.empty())
    return RecoveryResult::Failed(RecoveryPhase::ChooseImage, qErrRead, "Failed to load bird file");
  // A generic image waits for a serial number, which a recovery cannot give it.
  if (file_.hasOffsetsBlock)
    return RecoveryResult::Failed(RecoveryPhase::ChooseImage, qErrParam, "Updater does not support offline recovery");
  return RecoveryResult();
}

RecoveryResult RecoveryJob::program() {
  // Through run, chip_.rom is Lpc or Imx here, because ReadChipIdentity sets one of them before
  // any failure stops the job; None falls through to the Unknown device failure.
  switch (chip_.rom) {
    case BootRom::Lpc: return programLpc();
    case BootRom::Imx: return programImx();
    case BootRom::None: break;
  }
  return RecoveryResult::Failed(RecoveryPhase::Program, qErrUnknown, "Unknown device");
}

RecoveryResult RecoveryJob::programLpc() {
  // The LPC image is descrambled with the chip's fingerprint words on file_ itself, before
  // _lpc_program checks or writes any block.
  file_.DecodeFirmwareBlocks(chip_.fingerprint.words);
  // The serial connection is kept in lpc_ after programming because restart sends the echo and
  // execute commands over it.
  lpc_ = std::make_unique<NXPSerialClass>();
  return _lpc_program(updater_.display, file_, request_.port, request_.baudRate, stop_, *lpc_);
}

RecoveryResult RecoveryJob::programImx() {
  UpdaterDisplayInterface& display = updater_.display;
  // Filled in by _imx_find_loader; kept in loader_ so restart and verify reach the same module.
  loader_ = std::make_unique<Quorvan::Corvantis::Module>(0, 0);
  qErr err = _imx_find_loader(display, request_.serialNumber, stop_, *loader_);
  if (err == qErrCancel) return RecoveryResult::Failed(RecoveryPhase::Program, err, "");
  if (err != qErrNone) return RecoveryResult::Failed(RecoveryPhase::Program, err, "Could not connect to device");
  DisplayProgress progress(display, stop_);
  UpdaterEntity entity;
  // The entity drives the transfer over loader_ with a display progress bound to stop_, so a stop
  // request is seen between and during blocks.
  entity.init(loader_.get(), 0, true, false);
  entity.setProgress(&progress);
  uint32_t block = 0;
  // block gets the 1-based number of the failing block, or 0 when none failed; it only goes to the
  // log.
  err = _transfer_firmware_blocks(display, entity, file_, request_.dataMode == DataMode::UeiBytes, block);
  if (err == qErrCancel) return RecoveryResult::Failed(RecoveryPhase::Program, err, "");
  if (err != qErrNone) {
    Log::log(DEBUG_Updater, "Recovery transfer failed in block %u: %d\n", block, static_cast<int>(err));
    return RecoveryResult::Failed(RecoveryPhase::Program, err, "Failed to transfer firmware");
  }
  return RecoveryResult();
}

RecoveryResult RecoveryJob::restart() {
  // On LPC, restart only switches the echo back on and starts the flash; _lpc_start reports its
  // own errors and the phase never fails.
  if (chip_.rom == BootRom::Lpc) {
    _lpc_start(updater_.display, *lpc_);
    return RecoveryResult();
  }
  DisplayProgress progress(updater_.display, stop_);
  UpdaterEntity entity;
  entity.init(loader_.get(), 0, true, false);
  entity.setProgress(&progress);
  // On i.MX, the loader is told to reboot through a fresh entity on the same loader_ connection.
  const qErr err = entity.LoaderReboot();
  if (err != qErrNone) {
    Log::log(DEBUG_Updater, "Recovery reboot failed: %d\n", static_cast<int>(err));
    return RecoveryResult::Failed(RecoveryPhase::Restart, err, "Failed to transfer firmware");
  }
  return RecoveryResult();
}

// The module recovered through the i.MX loader is found again and must have left its loader.
RecoveryResult RecoveryJob::verify() {
  ReportedFirmware seen;
  // Waits up to ModuleWaitMs for the module to report firmware again. Any error other than a
  // cancel is reported as a timeout naming that wait in seconds, e.g. 15 s by default.
  const qErr err = _imx_await_firmware(updater_.display, request_.serialNumber, stop_, *loader_, seen);
  if (err == qErrCancel) return RecoveryResult::Failed(RecoveryPhase::Verify, err, "");
  if (err != qErrNone) {
    char text[160];
    snprintf(text, sizeof text, "Module [%08X] did not come back with its recovered firmware within %u s",
             request_.serialNumber, ModuleWaitMs() / 1000);
    return RecoveryResult::Failed(RecoveryPhase::Verify, qErrTimeout, text);
  }
  Log::log(DEBUG_Updater, "Recovered module reports build %u, version %s\n", seen.build, seen.version.c_str());
  return RecoveryResult();
}
