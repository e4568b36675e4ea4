// The update server's answers are untrusted: every reader must take any text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server/ServerAnswers.h"

// Every reader gets the same body and its results are thrown away, so only crashes and memory
// errors fail a run. The strings a and b are reused as outputs from one parser to the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  std::string a, b;
  answers::IsOk(body);
  answers::ParseQuery(body, a, b);
  answers::ParseImage(body, a);
  std::vector<answers::BuildLine> builds;
  answers::ParseBuildList(body, builds);
  unsigned serial = 0, build = 0;
  std::vector<std::string> lines;
  answers::ParseRecovery(body, serial, build, lines);
  answers::ParseToken(body, a, b);
  return 0;
}
