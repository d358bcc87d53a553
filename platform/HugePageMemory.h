// Private anonymous memory on huge page boundaries, backed by transparent huge pages where the
// kernel grants them.
#pragma once

#include <cstddef>

namespace corvane::platform {

// The size of a transparent huge page on this platform.
inline constexpr size_t kHugePageSize = size_t{2} << 20;

// Maps size bytes (a multiple of kHugePageSize) of private anonymous memory
// starting on a huge page boundary and asks for huge pages there (a hint:
// small pages where the kernel refuses). A first write then costs one fault
// per 2 MB instead of one per 4 KB page. accessible: readable and writable;
// otherwise the range is only reserved (no access, not charged against the
// memory limits) for mprotect to open later. Null when the address space
// cannot be had. Give it back with UnmapHugePageRegion.
char* MapHugePageRegion(size_t size, bool accessible);
void UnmapHugePageRegion(char* region, size_t size);

}  // namespace corvane::platform
