// Helpers that the updater's flows share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/UpdaterDisplayInterface.h"
#include "server/UpdateServerClient.h"
#include "store/UpdaterStore.h"

// Opens the store on storeDirectory; on failure shows
// "Failed to Create UpdaterStore in: <caller> - Exception: <text>" and returns null.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& storeDirectory,
                                                  const char* caller);

// Shows the error message of a failed query of server: the text of
// format, then ": " and the reason when the client gave the query up (deadline, size cap).
void _server_error(UpdaterDisplayInterface& display, const UpdateServerClient& server, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The same message as a text.
std::string _server_error_text(const UpdateServerClient& server, const std::string& text);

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

class Progress;
class UpdaterEntity;

// The file fits the module: its serial number and model (the model mismatch is shown).
bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& file, Quorvan::Corvantis::Module& module,
                        uint32_t serialNumber);

// Loader mode, the loader blocks, and the loader start (the module restarts into it). message
// gets the error to show when the failure has one of its own.
qErr _transfer_loader(UpdaterDisplayInterface& display, Quorvan::Corvantis::Module& module, BirdFile& file,
                      Progress& progress, std::string& message);

// True when the module answers on its link.
bool _answers(Quorvan::Corvantis::Module& module);

// The firmware blocks of file, each piece by piece with up to 5 attempts per block, into a
// module whose loader runs (probing the UEI transfer first when useUEIBytes). failedBlock gets
// the number (from 1) of a block that failed.
qErr _transfer_firmware_blocks(UpdaterDisplayInterface& display, UpdaterEntity& entity, BirdFile& file,
                               bool useUEIBytes, uint32_t& failedBlock);
