// Recovery steps shared between the flow (Recovery.cpp) and the chip-specific paths: the LPC
// path lives in RecoveryLPC.cpp, the i.MX path in RecoveryIMX.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "base/Progress.h"
#include "base/UpdaterDisplayInterface.h"
#include "corvantis/qErr.h"
#include "firmware/BirdFile.h"
#include "updater/Fingerprint.h"

class Updater;

// LPC boot ROM on a serial line.
bool _get_fingerprint_lpc(const std::string& port, uint32_t baudRate, Fingerprint& out);
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& file, const std::string& port,
                           uint32_t baudRate, const Fingerprint& fingerprint, const StopRequest* stop);

// i.MX boot ROM over USB HID (port "USB") or a serial line.
bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& port,
                          uint32_t serialNumber, const std::string& birdFile, Fingerprint& out,
                          bool resetAfter);
qErr _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& file, const std::string& port);
bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& file, uint32_t serialNumber,
                           bool useUEIBytes, const StopRequest* stop);
