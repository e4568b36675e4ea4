/*
 * Concatenates a nullptr-terminated list of parts with "/" between each, even when a part already
 * ends in one; a null first part returns an empty string.
 */
#include "store/BuildPath.h"

#include <cstdarg>

std::string BuildPath(const char* first, ...) {
  std::string path = first != nullptr ? first : "";
  if (first == nullptr) return path;
  va_list args;
  va_start(args, first);
  for (const char* part = va_arg(args, const char*); part != nullptr; part = va_arg(args, const char*)) {
    path += '/';
    path += part;
  }
  va_end(args);
  return path;
}
