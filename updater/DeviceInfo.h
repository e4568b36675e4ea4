// One discovered module: how it is reached and what it reported.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "corvantis/qLinkSpec.h"

struct DeviceInfo {
  DeviceInfo() { memset(&spec, 0, sizeof(spec)); }

  linkSpec spec;                // module and router hold the module's own answers once queried
  uint16_t networkAddress = 0;  // address on the router's bus; 0 unless found behind a router
  uint32_t build = 0;           // firmware build, 0 when the read failed
  uint8_t versionMajor = 0;
  uint8_t versionMinor = 0;
  uint32_t versionPatch = 0;
  std::string modelName;
  std::string name;             // user-set name; empty when none or firmware older than 2.10.4
  uint32_t error = 0;           // first qErr met while querying the module
  bool inLoader = false;        // runs its loader: no firmware version to show
};
