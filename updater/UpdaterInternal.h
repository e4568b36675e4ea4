// Helpers that the updater's flows share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/UpdaterDisplayInterface.h"
#include "store/UpdaterStore.h"

// Opens the store on storeDirectory; on failure shows
// "Failed to Create UpdaterStore in: <caller> - Exception: <text>" and returns null.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& storeDirectory,
                                                  const char* caller);

// Shows the error message of a failed update-server query made on this thread: the text of
// format, then ": " and the reason when the client gave the query up (deadline, size cap).
void _server_error(UpdaterDisplayInterface& display, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Build number at the start of a text ("1300", "1300.bird"): the leading decimal digits, which
// must fit 32 bits. Otherwise writes "Error: Could not convert <text> to int." to the debug log
// and returns 0.
uint32_t _build_number(const std::string& text);

namespace Quorvan {
namespace Corvantis {
class Module;
}
}  // namespace Quorvan

// Gives the module the configuration the updater always uses: no sharing server, no fallback
// to another transport. On failure shows "Failed to SET network configuration".
qErr _disableEther(Quorvan::Corvantis::Module& module, UpdaterDisplayInterface& display);

// Writes the firmware blocks of file through the upgrade protocol into a module whose loader
// runs, then reboots it into the new firmware.
qErr _transfer_firmware(UpdaterDisplayInterface& display, Quorvan::Corvantis::Module& module, BirdFile& file,
                        bool indirect, bool useUEIBytes);
