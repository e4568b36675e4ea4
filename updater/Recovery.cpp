// Recovery through the boot ROM (-N, -U -t RECOVER): the command entries of the recovery job.
#include "base/Log.h"
#include "updater/RecoveryJob.h"
#include "updater/Updater.h"

namespace {

// A failed job's messages: its cause, then the command's message.
void _show_failure(UpdaterDisplayInterface& display, const RecoveryResult& r) {
  // Either line is skipped when empty.
  if (!r.cause.empty()) display.message(LEVEL_ERROR, "%s", r.cause.c_str());
  if (!r.message.empty()) display.message(LEVEL_ERROR, "%s", r.message.c_str());
}

}  // namespace

bool Updater::Get_Fingerprint(Fingerprint& out, std::string port, uint32_t serialNumber, std::string birdFile,
                              uint32_t baudRate, bool resetAfter) {
  FingerprintRequest request;
  request.port = std::move(port);
  request.serialNumber = serialNumber;
  request.birdFile = std::move(birdFile);
  request.baudRate = baudRate;
  request.reset = resetAfter ? ResetAfter::Yes : ResetAfter::No;
  ChipIdentity chip;
  const RecoveryResult r = ReadChipIdentity(*this, request, stopRequest, chip);
  // chip.rom is stored in recoveryTarget even when the read failed; out is written only on
  // success.
  recoveryTarget = static_cast<uint8_t>(chip.rom);
  if (!r.ok) {
    // After a stop, the failure messages are not shown.
    if (!stopped()) _show_failure(display, r);  // the command says where it stopped
    return false;
  }
  out = chip.fingerprint;
  return true;
}

bool Updater::Recover_Firmware(std::string port, uint32_t build, uint32_t baudRate, uint32_t serialNumber,
                               std::string birdFile, bool /*overrideModelCheck*/) {
  RecoveryRequest request;
  request.port = std::move(port);
  request.build = build;
  request.baudRate = baudRate;
  request.serialNumber = serialNumber;
  request.birdFile = std::move(birdFile);
  request.dataMode = ueiBytesLoad ? DataMode::UeiBytes : DataMode::Packets;
  // job is kept after run() because elapsedMs is read from it below.
  RecoveryJob job(*this, std::move(request), stopRequest);
  const RecoveryResult r = job.run();
  if (!r.ok) {
    Log::log(DEBUG_Updater, "Recovery ended in phase %s: %d\n", RecoveryPhaseName(r.phase), static_cast<int>(r.error));
    // A nonzero signal gets the restart advice instead of the job's own cause and message.
    if (r.signal != 0) {
      display.message(LEVEL_ERROR,
                      "Interrupted: the recovery did not finish; restart the module into its boot ROM and run the "
                      "same command again");
    } else {
      _show_failure(display, r);
    }
  }
  // The time is shown on success, or when the failure came in the Program phase or a later one in
  // RecoveryPhase's order; earlier failures show none.
  if (r.ok || r.phase >= RecoveryPhase::Program)
    display.message(LEVEL_INFO, "Update time: %.4f sec", static_cast<double>(job.elapsedMs()) / 1000.0);
  return r.ok;
}
