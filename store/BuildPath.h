// Joins path parts with "/": BuildPath(base, "a", "b", nullptr) is "base/a/b".
#pragma once

#include <string>

std::string BuildPath(const char* first, ...);
