// Product data of this build: the one place for version, date, copyright and server host.
#pragma once

namespace ProductInfo {
extern const char* const kVersion;          // "1.0.0"
extern const char* const kBuildDate;        // build date shown in the version line
extern const char* const kCopyright;        // the copyright line, with its parentheses
extern const char* const kDefaultServerHost;  // default update-server host
}  // namespace ProductInfo
