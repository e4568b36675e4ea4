// Discovery callback that records every specifier it is handed.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "corvantis/qLinkSpec.h"

namespace testsupport {

struct Seen {
  std::vector<linkSpec> specs;
  size_t acceptFirst = SIZE_MAX;  // accept only the first n
  size_t stopAfter = SIZE_MAX;    // ask to stop after n calls
};

// qDiscoveryCallback; ref is a Seen.
inline bool sCollect(const linkSpec* spec, bool* found, void* ref) {
  auto* seen = static_cast<Seen*>(ref);
  EXPECT_FALSE(*found);
  seen->specs.push_back(*spec);
  *found = seen->specs.size() <= seen->acceptFirst;
  return seen->specs.size() < seen->stopAfter;
}

}  // namespace testsupport
