// Cache speed against plain baselines: memory lookups against a locked std::map, durable file
// writes against write + fdatasync.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench/support/RatioReporter.h"
#include "stowkeep/CFileStowkeep.h"
#include "stowkeep/CMemStowkeep.h"

namespace {

constexpr int kKeys = 10000;

// 7919 shares no factor with 10000, so i * 7919 % kKeys visits every number below 10000 exactly
// once, in scattered order. For example, i = 1 gives Part7919 and i = 2 gives Part5838. All keys
// are distinct and are not inserted in sorted order.
std::vector<std::string> Keys() {
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i)
    keys.push_back("http://schemas.example.com/docs/Part" + std::to_string(i * 7919 % kKeys) +
                   ".xsd");
  return keys;
}

// The baseline map orders its keys with strcasecmp, so it ignores case.
struct CaselessLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

// Baseline timing: each iteration locks the mutex, looks up one key and unlocks. Keys are taken in
// turn with i % kKeys, and every key was inserted, so find never returns end().
void BM_MapFindUnderMutex(benchmark::State& state) {
  const std::vector<std::string> keys = Keys();
  std::map<std::string, std::string, CaselessLess> map;
  std::mutex lock;
  for (const std::string& key : keys) map.emplace(key, "value of " + key);
  size_t i = 0;
  for (auto _ : state) {
    std::lock_guard guard(lock);
    const auto found = map.find(keys[i++ % kKeys]);
    benchmark::DoNotOptimize(found->second.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// Every key is added before timing starts, and the timed loop reads the result of Find without a
// null check.
void BM_MemStowkeepFind(benchmark::State& state) {
  const std::vector<std::string> keys = Keys();
  CMemStowkeep cache("/nonexistent", nullptr);
  for (const std::string& key : keys) {
    const std::string value = "value of " + key;
    cache.Add(key.c_str(), value.c_str(), 0, 3600, true);
  }
  size_t i = 0;
  for (auto _ : state) {
    CacheUnit* unit = cache.Find(keys[i++ % kKeys].c_str());
    benchmark::DoNotOptimize(unit->GetValue());
  }
  state.SetItemsProcessed(state.iterations());
}

// A private folder on the same file system as the cache would use.
const std::string& Folder() {
  // The lambda runs once, on the first call. If mkdtemp fails it falls back to "/tmp".
  static const std::string folder = [] {
    char pattern[] = "/tmp/corvane-bench-XXXXXX";
    return std::string(::mkdtemp(pattern) != nullptr ? pattern : "/tmp");
  }();
  return folder;
}

// Each iteration truncates the file, writes the whole buffer and calls fdatasync. Any failure
// marks the benchmark with an error, and the descriptor is still closed.
void BM_WriteFdatasync(benchmark::State& state) {
  const std::string bytes(static_cast<size_t>(state.range(0)), 'x');
  const std::string path = Folder() + "/plain";
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fdatasync(fd) != 0) {
      state.SkipWithError("write failed");
    }
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}

// Each iteration adds the same 4096-byte value under the one name "entry.bin".
void BM_FileStowkeepAdd(benchmark::State& state) {
  const std::string bytes(static_cast<size_t>(state.range(0)), 'x');
  CFileStowkeep cache(Folder().c_str(), nullptr, nullptr);
  for (auto _ : state)
    cache.Add("entry.bin", bytes.data(), static_cast<unsigned>(bytes.size()), 3600, true);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_MapFindUnderMutex);
BENCHMARK(BM_MemStowkeepFind);
// Real time is used because time spent waiting for the disk is not CPU time.
BENCHMARK(BM_WriteFdatasync)->Arg(4096)->UseRealTime();
BENCHMARK(BM_FileStowkeepAdd)->Arg(4096)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  corvanebench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double map = reporter.Rate("BM_MapFindUnderMutex");
  const double mem = reporter.Rate("BM_MemStowkeepFind");
  const double plain = reporter.Rate("BM_WriteFdatasync");
  const double file = reporter.Rate("BM_FileStowkeepAdd");
  // Rates are per second, so map / mem above 1 means the locked map is faster. For example, 20 M/s
  // against 16 M/s gives 1.25x, which is within the 1.5x target.
  if (map > 0 && mem > 0)
    std::printf(
        "\nlocked std::map / CMemStowkeep::Find over %d keys (target: within 1.5x): %.2fx\n", kKeys,
        map / mem);
  // This ratio is printed only when both rates are positive.
  if (plain > 0 && file > 0)
    std::printf("write+fdatasync / CFileStowkeep::Add of 4 KB (target: within 1.3x): %.2fx\n",
                plain / file);
  std::error_code ignored;
  // The error_code overload is used so that a failed removal does not throw at exit.
  std::filesystem::remove_all(Folder(), ignored);
  benchmark::Shutdown();
  return 0;
}
