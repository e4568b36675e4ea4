// The chip-specific steps of the recovery job (RecoveryJob.cpp): the LPC path lives in
// RecoveryLPC.cpp, the i.MX path in RecoveryIMX.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "base/Progress.h"
#include "base/UpdaterDisplayInterface.h"
#include "corvantis/qErr.h"
#include "firmware/BirdFile.h"
#include "updater/Fingerprint.h"
#include "updater/RecoveryJob.h"

class NXPSerialClass;
class Updater;
struct ReportedFirmware;
namespace Quorvan {
namespace Corvantis {
class Module;
}
}  // namespace Quorvan

// LPC boot ROM on a serial line.
bool _get_fingerprint_lpc(const std::string& port, uint32_t baudRate, Fingerprint& out);
// Checks the (descrambled) image, connects, erases the flash and writes the blocks.
RecoveryResult _lpc_program(UpdaterDisplayInterface& display, const BirdFile& file, const std::string& port,
                            uint32_t baudRate, const StopRequest* stop, NXPSerialClass& nxp);
// Echo back on, then the chip runs the flash from address 0.
void _lpc_start(UpdaterDisplayInterface& display, NXPSerialClass& nxp);

// i.MX boot ROM over USB HID (port "USB") or a serial line. The loader of file into RAM, then
// started; problem gets why the image's loader cannot be written, when that is the failure.
qErr _transfer_recovery_loader(const BirdFile& file, const std::string& port, std::string& problem);
// The loader, then the chip's identifier through it.
RecoveryResult _imx_read_identity(Updater& updater, const FingerprintRequest& request, const StopRequest* stop,
                                  Fingerprint& out);
// Finds the running loader (its module's number or the loader's default one) and connects.
qErr _imx_find_loader(UpdaterDisplayInterface& display, uint32_t serialNumber, const StopRequest* stop,
                      Quorvan::Corvantis::Module& module);
// Waits until the module runs firmware again after the reboot out of the loader.
qErr _imx_await_firmware(UpdaterDisplayInterface& display, uint32_t serialNumber, const StopRequest* stop,
                         Quorvan::Corvantis::Module& module, ReportedFirmware& seen);
