/*
 * Reads a module's firmware report and polls a rebooting module until it leaves its loader. Each
 * AwaitFirmware round finds a dropped direct link again and reads the firmware. It returns on a
 * non-loader answer, a stop or the deadline; otherwise it shows the spinner and sleeps kPollMs.
 */
#include "updater/FirmwareCheck.h"

#include "base/Log.h"
#include "corvantis/SystemClass.h"
#include "device/common/qTime.h"
#include "corvantis/qVersion.h"

using Quorvan::Corvantis::Module;
using Quorvan::Corvantis::ModuleWait;

namespace {

constexpr uint32_t kPollMs = 50;

}  // namespace

qErr ReadFirmware(Module& module, ReportedFirmware& out) {
  // Only a getBuild failure fails; loader and version errors leave those fields as they were.
  qErr err = module.getBuild(&out.build);
  if (err != qErrNone) return err;
  module.isInLoader(&out.loader);
  Quorvan::Corvantis::SystemClass system;
  system.init(&module, 0);
  uint32_t word = 0;
  if (system.getVersion(&word) == qErrNone) {
    char text[32];
    qVersion_ParseString(word, text, sizeof text);
    out.version = text;
  }
  return qErrNone;
}

qErr AwaitFirmware(Module& module, uint32_t serialNumber, ModuleWait wait, bool viaRouter, Progress& progress,
                   ReportedFirmware& seen, bool& answered) {
  answered = false;
  const uint64_t end = qTime_GetMonotonicMS() + wait.deadlineMs;
  for (;;) {
    if (!viaRouter && !module.isConnected()) {
      const uint64_t now = qTime_GetMonotonicMS();
      // The deadline is fixed once, and each reconnect gets what remains: a 5000 ms deadline with
      // 3200 ms gone gives 1800.
      wait.deadlineMs = uint32_t(end > now ? end - now : 0);
      qErr err = module.waitAndConnect(serialNumber, wait);
      Log::log(DEBUG_Updater, "Verify: module found again: %d\n", int(err));
      if (err == qErrCancel) return err;
    }
    ReportedFirmware now;
    const qErr readErr = module.isConnected() ? ReadFirmware(module, now) : qErrConnection;
    Log::log(DEBUG_Updater, "Verify: read %d, loader %d, build %u\n", int(readErr), int(now.loader), now.build);
    if (readErr == qErrNone) {
      answered = true;
      seen = now;
      // A loader answer is kept in seen, but the loop goes on.
      if (!now.loader) return qErrNone;
    } else if (!viaRouter) {
      module.disconnect();
    }
    if (!progress.keepGoing()) return qErrCancel;
    if (qTime_GetMonotonicMS() >= end) return qErrTimeout;
    progress.waiting("Verifying Update");
    qTime_MSSleep(kPollMs);
  }
}
