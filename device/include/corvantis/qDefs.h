// Module model numbers and their product names.
#pragma once

#include <cstdint>

// Product name of a module model number; "Unknown" for a number that is not in use.
const char* qDefs_GetModelName(uint32_t model);
