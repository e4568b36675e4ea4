/*
 * Storage for Log's shared state: the mask starts empty and there is no output stream, so nothing
 * is written until SetOutput is given one.
 */
#include "base/Log.h"

#include <cstdarg>

uint32_t Log::package_bitmask = 0;
FILE* Log::fh = nullptr;

void Log::log(uint32_t level, const char* format, ...) {
  if (level != 0 && (level & package_bitmask) == 0) return;
  if (fh == nullptr) return;
  char buffer[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  fputs(buffer, fh);
}

void Log::SetOutput(FILE* stream) { fh = stream; }
// Masks accumulate: activating sets more bits without clearing those already set.
void Log::ActivatePackage(uint32_t mask) { package_bitmask |= mask; }
void Log::DeactivatePackage(uint32_t mask) { package_bitmask &= ~mask; }
