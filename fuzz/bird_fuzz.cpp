// BIRD loader on arbitrary bytes: loading, queries and patching must stay inside the body.
// An input whose first byte is odd is a body (compressed and given a header here), so that the
// block scanner sees mutated blocks; any other input is a whole file.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>

#include "base/Log.h"
#include "firmware/BirdFile.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = [] {
    FILE* f = fopen("/dev/null", "w");
    Log::SetOutput(f);
    Log::ActivatePackage(DEBUG_BirdFile);  // the debug lines read the info fields too
    return f;
  }();
  (void)sink;

  std::vector<uint8_t> wrapped;
  if (size > 0 && (data[0] & 1) != 0) {
    uLongf length = compressBound(uLong(size - 1));
    wrapped.assign(6 + length, 0);
    const uint8_t header[6] = {'b', 'i', 'r', 'd', 1, 1};
    std::copy(header, header + 6, wrapped.begin());
    if (compress2(wrapped.data() + 6, &length, data + 1, uLong(size - 1), 1) != Z_OK) return 0;
    wrapped.resize(6 + length);
    data = wrapped.data();
    size = wrapped.size();
  }

  BirdFile file;
  if (!file.LoadFromMemory(data, size)) return 0;
  for (const BirdBlock& block : file.blocks) {
    if (block.data < file.image.get() || block.data + block.length > file.image.get() + file.imageSize) abort();
    if ((block.type == BLOCK_FIRMWARE || block.type == BLOCK_LOADER) && block.length < 4) abort();
    if (block.type == BLOCK_INFO && block.length < 64) abort();
  }
  BirdFile moved(std::move(file));
  moved.GetVersion();
  moved.GetBuild();
  moved.ValidateSerialNumber(moved.GetSerialNumber());
  moved.ValidateModel("ABC");
  moved.FindBlocks(BLOCK_FIRMWARE);
  moved.ReplaceSerialNumber(0x40F5849A);
  const uint32_t key[4] = {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210};
  moved.DecodeFirmwareBlocks(key);
  return 0;
}
