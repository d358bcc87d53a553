// Compares the two ways a large memory region can be realised, filling fresh regions of several
// sizes: a shared memory file (memfd, mapped shared) and private anonymous memory with
// transparent huge pages. Prints MB/s for each and their ratio per size, then the fill rate of
// FileMap, which picks one of them by size.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/FileMap.h"

namespace {

using Clock = std::chrono::steady_clock;

// One region made, filled once and freed: what a message body costs.
double FillShared(size_t size) {
  const auto start = Clock::now();
  const int fd = memfd_create("bench", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) return 0;
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) return 0;
  madvise(view, size, MADV_HUGEPAGE);
  std::memset(view, 'x', size);
  munmap(view, size);
  close(fd);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double FillPrivate(size_t size) {
  const auto start = Clock::now();
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (view == MAP_FAILED) return 0;
  madvise(view, size, MADV_HUGEPAGE);
  std::memset(view, 'x', size);
  munmap(view, size);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double FillFileMap(size_t size, const std::string& bytes) {
  const auto start = Clock::now();
  FileMap map(static_cast<unsigned>(size));
  map.Write(bytes.data(), size);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  const size_t kMB = size_t{1} << 20;
  std::printf("fresh region filled once and freed (MB/s, best of alternating rounds)\n");
  std::printf("%8s %12s %12s %8s %12s\n", "size", "shared", "private", "ratio", "FileMap");
  const std::string bytes(64 * kMB, 'y');
  for (const size_t mb : {1, 2, 4, 8, 16, 64}) {
    const size_t size = mb * kMB;
    double shared = 1e9, priv = 1e9, filemap = 1e9;
    const int rounds = mb <= 4 ? 40 : 10;
    for (int round = 0; round < rounds; ++round) {
      shared = std::min(shared, FillShared(size));
      priv = std::min(priv, FillPrivate(size));
      filemap = std::min(filemap, FillFileMap(size, bytes));
    }
    auto rate = [&](double seconds) { return static_cast<double>(mb) / seconds; };
    std::printf("%6zu MB %12.0f %12.0f %7.1fx %12.0f\n", mb, rate(shared), rate(priv),
                rate(priv) / rate(shared), rate(filemap));
  }
  return 0;
}
