// Usage text, version line and copyright line.
#pragma once

#include <string>

#include "base/UpdaterDisplayInterface.h"

// The usage text: the synopsis always; with full the parameters, commands and samples; with
// full and extended also the extended parameters and commands.
std::string UsageText(bool extended, bool full);
// Writes UsageText to standard error.
void _display_usage(bool extended, bool full);

std::string VersionLine();
void _display_version(UpdaterDisplayInterface& display);
void _display_copyright(UpdaterDisplayInterface& display);
