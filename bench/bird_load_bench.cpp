// Loading a 1 MiB firmware build against a bare zlib inflate of the same body.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "firmware/BirdFile.h"
#include "support/BirdWriter.h"

namespace {

struct Fixture {
  std::string path;
  BirdWriter::Bytes file;
  BirdWriter::Bytes body;

  Fixture() {
    BirdWriter writer;
    writer.Info("1250", "3.2.1", "00000000", "ABC12")
        .Loader(0x10000000, BirdWriter::SampleImage(16 * 1024, 2))
        .Firmware(0x00008000, BirdWriter::SampleImage(1024 * 1024, 1))
        .Offsets(0x8010, 0x8040);
    body = writer.Body();
    file = writer.File();
    path = "/tmp/bird_load_bench." + std::to_string(getpid()) + ".bird";
    if (!BirdWriter::WriteBytes(path, file)) abort();
  }
  ~Fixture() { unlink(path.c_str()); }
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

void SetCounters(benchmark::State& state) {
  const Fixture& f = TheFixture();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.body.size()));
  state.counters["body"] = double(f.body.size());
  state.counters["file"] = double(f.file.size());
}

// BirdFile::Load from the file: read, inflate without knowing the size, scan the blocks.
void BM_BirdFileLoad(benchmark::State& state) {
  const Fixture& f = TheFixture();
  for (auto _ : state) {
    BirdFile bird;
    bird.path = f.path;
    if (!bird.Load()) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(bird.blocks.data());
  }
  SetCounters(state);
}

// Only the inflate, into a buffer of exactly the right size made beforehand.
void BM_BareInflate(benchmark::State& state) {
  const Fixture& f = TheFixture();
  std::vector<uint8_t> out(f.body.size());
  for (auto _ : state) {
    uLongf size = uLongf(out.size());
    if (uncompress(out.data(), &size, f.file.data() + 6, uLong(f.file.size() - 6)) != Z_OK) {
      state.SkipWithError("uncompress failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  SetCounters(state);
}

}  // namespace

BENCHMARK(BM_BareInflate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BirdFileLoad)->Unit(benchmark::kMicrosecond);
