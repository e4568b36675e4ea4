/*
 * Definitions of the product constants declared in ProductInfo.h, each a fixed string literal.
 */
#include "base/ProductInfo.h"

namespace ProductInfo {
const char* const kVersion = "1.0.0";
const char* const kBuildDate = "2026-12-11";
const char* const kCopyright = "(Copyright (c) 2026 Quorvan. All rights reserved.)";
const char* const kDefaultServerHost = "updates.quorvan.example";
}  // namespace ProductInfo
