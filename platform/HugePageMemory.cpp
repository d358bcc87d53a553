// Huge page aligned anonymous mappings.
#include "platform/HugePageMemory.h"

#include <sys/mman.h>

#include <cstdint>

namespace corvane::platform {

char* MapHugePageRegion(size_t size, bool accessible) {
  // One huge page more than needed, so the region can start on a huge page
  // boundary, where the kernel can back it with huge pages.
  const size_t span = size + kHugePageSize;
  const int protection = accessible ? PROT_READ | PROT_WRITE : PROT_NONE;
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (accessible ? 0 : MAP_NORESERVE);
  void* mapping = ::mmap(nullptr, span, protection, flags, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  char* start = static_cast<char*>(mapping);
  const uintptr_t address = reinterpret_cast<uintptr_t>(start);
  char* aligned = start + ((kHugePageSize - address % kHugePageSize) % kHugePageSize);
  if (aligned != start) ::munmap(start, static_cast<size_t>(aligned - start));
  const size_t kept = span - static_cast<size_t>(aligned - start);
  if (kept > size) ::munmap(aligned + size, kept - size);
  ::madvise(aligned, size, MADV_HUGEPAGE);
  return aligned;
}

void UnmapHugePageRegion(char* region, size_t size) {
  if (region != nullptr) ::munmap(region, size);
}

}  // namespace corvane::platform
