// How main shows the results of the commands.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/UpdaterDisplayInterface.h"
#include "corvantis/qLinkSpec.h"
#include "updater/DeviceInfo.h"
#include "updater/Fingerprint.h"

// Writes at LEVEL_INFO through the given display; type selects the header and the column layout.
void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices,
                          linkType type);
// serialNumber only labels the output; each map entry prints as a build and version pair.
void _display_builds(UpdaterDisplayInterface& display,
                     const std::map<std::string, std::string>& builds, uint32_t serialNumber);
// Prints the token alone on one line, with no label.
void _display_jwt(UpdaterDisplayInterface& display, const std::string& token);
void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint);
