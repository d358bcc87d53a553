// Mapped memory sections over memfd anonymous files and read-only regular files.
#include "platform/MemorySection.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/HugePageMemory.h"

namespace corvane::platform {

namespace {

// Regions from this size on ask for transparent huge pages: first writes to
// fresh 4 KB pages dominate the cost of filling large message bodies.
constexpr size_t kHugePageThreshold = size_t{2} << 20;

int Protection(bool writable) { return writable ? PROT_READ | PROT_WRITE : PROT_READ; }

char* MapView(int descriptor, size_t size, bool writable) {
  void* view = ::mmap(nullptr, size, Protection(writable), MAP_SHARED, descriptor, 0);
  return view == MAP_FAILED ? nullptr : static_cast<char*>(view);
}

void AdviseHugePages(char* view, size_t size) {
  // Only a hint: refused where the kernel keeps shared memory in small pages.
  if (size >= kHugePageThreshold) ::madvise(view, size, MADV_HUGEPAGE);
}

long long StoreLength(int descriptor) {
  struct stat info;
  if (::fstat(descriptor, &info) != 0) return -1;
  return static_cast<long long>(info.st_size);
}

void CloseDescriptor(int descriptor) {
  // The descriptor is gone after close() even when it reports EINTR.
  if (descriptor >= 0) ::close(descriptor);
}

// Regions whose store is up to this size go back to a small process-wide
// pool when freed: making a fresh one costs five system calls, and filling it
// a page fault per 4 KB page, which here costs more than the bytes themselves
// take to arrive over loopback. A message body of a few megabytes read again
// and again thus lands in pages that are already in place.
constexpr size_t kPooledRegionLimit = size_t{4} << 20;
// What the pool may keep in all: idle memory stays bounded.
constexpr size_t kPoolCapacity = 8;
constexpr size_t kPoolBytes = size_t{16} << 20;

struct PooledRegion {
  int descriptor;
  char* view;
  size_t size;
  size_t store_length;
};

class RegionPool {
 public:
  bool Put(const PooledRegion& region) {
    std::lock_guard<std::mutex> guard(lock_);
    if (regions_.size() >= kPoolCapacity || bytes_ + region.store_length > kPoolBytes) return false;
    regions_.push_back(region);
    bytes_ += region.store_length;
    return true;
  }
  // The region whose store fits size most closely, else the largest one
  // (which then grows least).
  bool Take(size_t size, PooledRegion* region) {
    std::lock_guard<std::mutex> guard(lock_);
    if (regions_.empty()) return false;
    auto chosen = regions_.begin();
    for (auto at = regions_.begin(); at != regions_.end(); ++at) {
      const bool fits = at->store_length >= size;
      const bool chosen_fits = chosen->store_length >= size;
      if (fits ? !chosen_fits || at->store_length < chosen->store_length
               : !chosen_fits && at->store_length > chosen->store_length)
        chosen = at;
    }
    *region = *chosen;
    bytes_ -= chosen->store_length;
    regions_.erase(chosen);
    return true;
  }

 private:
  std::mutex lock_;
  std::vector<PooledRegion> regions_;
  size_t bytes_ = 0;
};

RegionPool& Pool() {
  static RegionPool* pool = new RegionPool;  // lives until exit: regions may be freed late
  return *pool;
}

void Release(const PooledRegion& region) {
  ::munmap(region.view, region.size);
  CloseDescriptor(region.descriptor);
}

// A pooled region reshaped to a view of size zero-filled writable bytes, or
// false. A larger store keeps its pages: its bytes past size are stale and
// are zeroed when a view grows over them (see MemorySection::stale_).
bool Reuse(size_t size, PooledRegion* region) {
  if (size > kPooledRegionLimit || !Pool().Take(size, region)) return false;
  const size_t dirty = std::min(size, region->store_length);
  if (region->store_length < size) {
    // Growing the store adds zero-filled bytes.
    if (::ftruncate(region->descriptor, static_cast<off_t>(size)) != 0) {
      Release(*region);
      return false;
    }
    region->store_length = size;
  }
  if (region->size != size) {
    void* moved = ::mremap(region->view, region->size, size, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) {
      Release(*region);
      return false;
    }
    region->view = static_cast<char*>(moved);
    region->size = size;
  }
  std::memset(region->view, 0, dirty);
  return true;
}

size_t RoundUp(size_t size, size_t unit) { return (size + unit - 1) / unit * unit; }

// Private regions go back to a pool of their own when freed, up to these
// bounds: the kernel zeroes every fresh huge page at its first write, which
// costs a large body as much as its bytes take to arrive over loopback, while
// zeroing pages already in place costs a fraction. Pooled pages are marked
// free to the kernel (MADV_FREE), so under memory pressure it takes them back
// instead of swapping; untouched they stay and cost no fault.
constexpr size_t kPooledPrivateCapacity = 4;
constexpr size_t kPooledPrivateBytes = size_t{64} << 20;

// A reservation with its first accessible bytes, as a freed region leaves it.
struct PrivateMapping {
  char* base = nullptr;
  size_t reserved = 0;
  size_t accessible = 0;
};

class PrivateRegionPool {
 public:
  bool Put(const PrivateMapping& mapping) {
    std::lock_guard<std::mutex> guard(lock_);
    if (mappings_.size() >= kPooledPrivateCapacity ||
        bytes_ + mapping.accessible > kPooledPrivateBytes)
      return false;
    ::madvise(mapping.base, mapping.accessible, MADV_FREE);
    mappings_.push_back(mapping);
    bytes_ += mapping.accessible;
    return true;
  }
  // The most recently pooled mapping, whose pages are likeliest still in
  // place; false when the pool is empty.
  bool Take(PrivateMapping* mapping) {
    std::lock_guard<std::mutex> guard(lock_);
    if (mappings_.empty()) return false;
    *mapping = mappings_.back();
    mappings_.pop_back();
    bytes_ -= mapping->accessible;
    return true;
  }

 private:
  std::mutex lock_;
  std::vector<PrivateMapping> mappings_;
  size_t bytes_ = 0;
};

PrivateRegionPool& PrivatePool() {
  static PrivateRegionPool* pool = new PrivateRegionPool;  // lives until exit, as Pool()
  return *pool;
}

// A fresh reservation of reserved bytes on a huge page boundary, all
// inaccessible; base null when the address space cannot be had.
PrivateMapping Reserve(size_t reserved) {
  return {MapHugePageRegion(reserved, false), reserved, 0};
}

}  // namespace

// The reservation behind every view of a private region: address space for
// the largest view, inaccessible (and not charged against the memory limits)
// except for the accessible part, which grows as views grow and never
// shrinks, so other views keep their tails. Fresh pages read as zeros; a
// region taken from the pool zeroes its former owner's bytes as views grow
// over them.
struct MemorySection::PrivateRegion {
  char* base = nullptr;
  size_t reserved = 0;
  std::mutex lock;
  size_t accessible = 0;  // guarded by lock
  // Bytes from clean to stale_end still hold a former owner's data (guarded
  // by lock); below clean they are zeros or this region's own.
  size_t clean = 0;
  size_t stale_end = 0;

  explicit PrivateRegion(const PrivateMapping& mapping)
      : base(mapping.base),
        reserved(mapping.reserved),
        accessible(mapping.accessible),
        stale_end(mapping.accessible) {}
  ~PrivateRegion() {
    if (base == nullptr) return;
    if (accessible <= kPooledPrivateBytes && PrivatePool().Put({base, reserved, accessible}))
      return;
    UnmapHugePageRegion(base, reserved);
  }
  // Makes the first size bytes readable and writable, zero where a former
  // owner left data. False when the memory cannot be had.
  bool Reach(size_t size) {
    std::lock_guard<std::mutex> guard(lock);
    const size_t wanted = RoundUp(size, kHugePageSize);
    if (wanted > reserved) return false;
    if (wanted > accessible) {
      if (::mprotect(base + accessible, wanted - accessible, PROT_READ | PROT_WRITE) != 0)
        return false;
      accessible = wanted;
    }
    const size_t dirty_end = std::min(size, stale_end);
    if (clean < dirty_end) {
      std::memset(base + clean, 0, dirty_end - clean);
      clean = dirty_end;
    }
    return true;
  }
};

std::unique_ptr<MemorySection> MemorySection::CreatePrivate(size_t size, bool writable) {
  const size_t reserved = RoundUp(kMaxViewSize, kHugePageSize);
  PrivateMapping mapping;
  if (!PrivatePool().Take(&mapping)) mapping = Reserve(reserved);
  if (mapping.base == nullptr) return nullptr;
  auto region = std::make_shared<PrivateRegion>(mapping);
  if (!region->Reach(size)) return nullptr;
  std::unique_ptr<MemorySection> section(
      new MemorySection(-1, region->base, size, writable, false));
  section->private_ = std::move(region);
  return section;
}

MemorySection::MemorySection(int descriptor, char* view, size_t size, bool writable, bool is_file)
    : descriptor_(descriptor), view_(view), size_(size), writable_(writable), is_file_(is_file) {}

MemorySection::~MemorySection() {
  if (Recyclable() && Pool().Put({descriptor_, view_, size_, store_length_})) return;
  if (view_ != nullptr && !private_) ::munmap(view_, size_);
  CloseDescriptor(descriptor_);
  CloseDescriptor(source_descriptor_);
}

bool MemorySection::Recyclable() const {
  return !is_file_ && !private_ && writable_ && !shared_ && source_descriptor_ < 0 &&
         view_ != nullptr && store_length_ <= kPooledRegionLimit;
}

std::unique_ptr<MemorySection> MemorySection::CreateShared(size_t size, bool writable) {
  if (size == 0 || size > kMaxViewSize) return nullptr;
  if (size > kPrivateRegionThreshold) return CreatePrivate(size, writable);
  PooledRegion reused;
  if (writable && Reuse(size, &reused)) {
    std::unique_ptr<MemorySection> section(
        new MemorySection(reused.descriptor, reused.view, size, true, false));
    section->store_length_ = reused.store_length;
    section->stale_begin_ = size;
    section->stale_end_ = reused.store_length;
    return section;
  }
  const int descriptor = ::memfd_create("corvane-section", MFD_CLOEXEC);
  if (descriptor < 0) return nullptr;
  if (::ftruncate(descriptor, static_cast<off_t>(size)) != 0) {
    CloseDescriptor(descriptor);
    return nullptr;
  }
  char* view = MapView(descriptor, size, writable);
  if (view == nullptr) {
    CloseDescriptor(descriptor);
    return nullptr;
  }
  AdviseHugePages(view, size);
  std::unique_ptr<MemorySection> section(
      new MemorySection(descriptor, view, size, writable, false));
  section->store_length_ = size;
  return section;
}

std::unique_ptr<MemorySection> MemorySection::MapFile(const char* path, uint64_t max_length,
                                                      uint64_t* length) {
  *length = 0;
  if (path == nullptr || *path == '\0') return nullptr;
  const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return nullptr;
  struct stat info;
  if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
    CloseDescriptor(descriptor);
    return nullptr;
  }
  *length = static_cast<uint64_t>(info.st_size);
  char* view = nullptr;
  if (*length != 0 && *length <= max_length) view = MapView(descriptor, *length, false);
  if (view == nullptr) {
    CloseDescriptor(descriptor);
    return nullptr;
  }
  return std::unique_ptr<MemorySection>(
      new MemorySection(descriptor, view, static_cast<size_t>(*length), false, true));
}

bool MemorySection::Remap(size_t size, bool writable) {
  if (size == 0) return false;
  if (private_) {
    // The region never moves: growing only makes more of it accessible.
    if (size > kMaxViewSize || !private_->Reach(size)) return false;
    size_ = size;
    writable_ = writable;
    return true;
  }
  if (!is_file_ && !shared_ && size > kPrivateRegionThreshold && size > size_)
    return MoveToPrivate(size, writable);
  const long long stored = StoreLength(descriptor_);
  if (stored < 0) return false;
  if (is_file_) {
    // Pages past the end of a file fault on access, and the descriptor is
    // read-only: a file view can only shrink or keep its size, read-only.
    if (writable || size > static_cast<unsigned long long>(stored)) return false;
  } else if (size > static_cast<unsigned long long>(stored)) {
    if (::ftruncate(descriptor_, static_cast<off_t>(size)) != 0) return false;
    store_length_ = size;
  }

  // A view that grows over bytes a former owner left must show zeros there:
  // a writable view zeroes them in place once it is mapped, keeping their
  // pages; a read-only one cannot, so they are dropped from the store first.
  if (!writable && !ClearStale(size)) return false;
  char* view = nullptr;
  if (writable == writable_) {
    void* moved = ::mremap(view_, size_, size, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) return false;
    view = static_cast<char*>(moved);
  } else {
    view = MapView(descriptor_, size, writable);
    if (view == nullptr) return false;
    ::munmap(view_, size_);
  }
  if (!is_file_) AdviseHugePages(view, size);
  view_ = view;
  size_ = size;
  writable_ = writable;
  ClearStale(size);  // only bytes inside the writable view are left to clear
  return true;
}

bool MemorySection::MoveToPrivate(size_t size, bool writable) {
  std::unique_ptr<MemorySection> fresh = CreatePrivate(size, writable);
  if (!fresh) return false;
  std::memcpy(fresh->view_, view_, size_);
  if (!(Recyclable() && Pool().Put({descriptor_, view_, size_, store_length_}))) {
    ::munmap(view_, size_);
    CloseDescriptor(descriptor_);
  }
  descriptor_ = -1;
  view_ = fresh->view_;
  size_ = size;
  writable_ = writable;
  store_length_ = 0;
  stale_begin_ = stale_end_ = 0;
  private_ = std::move(fresh->private_);
  fresh->view_ = nullptr;  // the region now belongs to this view
  return true;
}

bool MemorySection::ClearStale(size_t upto) const {
  const size_t end = std::min(upto, stale_end_);
  if (stale_begin_ >= end) return true;
  // Bytes inside a writable view are zeroed in place, keeping their pages;
  // the rest are dropped from the store, which then reads back as zeros.
  const size_t in_view = writable_ ? std::clamp(size_, stale_begin_, end) : stale_begin_;
  std::memset(view_ + stale_begin_, 0, in_view - stale_begin_);
  if (in_view < end &&
      ::fallocate(descriptor_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                  static_cast<off_t>(in_view), static_cast<off_t>(end - in_view)) != 0)
    return false;
  stale_begin_ = end;
  return true;
}

std::unique_ptr<MemorySection> MemorySection::Duplicate() const {
  if (private_) {
    std::unique_ptr<MemorySection> copy(new MemorySection(-1, view_, size_, writable_, false));
    copy->private_ = private_;
    ShareSourceWith(*copy);
    return copy;
  }
  // Both views may grow over the stale bytes later; they are cleared now so
  // that neither zeroes what the other wrote there.
  if (!ClearStale(stale_end_)) return nullptr;
  shared_ = true;
  const int descriptor = ::fcntl(descriptor_, F_DUPFD_CLOEXEC, 0);
  if (descriptor < 0) return nullptr;
  char* view = MapView(descriptor, size_, writable_);
  if (view == nullptr) {
    CloseDescriptor(descriptor);
    return nullptr;
  }
  std::unique_ptr<MemorySection> copy(
      new MemorySection(descriptor, view, size_, writable_, is_file_));
  copy->shared_ = true;
  copy->store_length_ = store_length_;
  ShareSourceWith(*copy);
  return copy;
}

std::unique_ptr<MemorySection> MemorySection::PrivateCopy(size_t size) const {
  std::unique_ptr<MemorySection> copy = CreateShared(size, true);
  if (!copy) return nullptr;
  std::memcpy(copy->view_, view_, std::min(size_, size));
  ShareSourceWith(*copy);
  return copy;
}

void MemorySection::ShareSourceWith(MemorySection& other) const {
  if (!other.is_file_ && SourceDescriptor() >= 0) {
    other.source_descriptor_ = ::fcntl(SourceDescriptor(), F_DUPFD_CLOEXEC, 0);
  }
}

bool MemorySection::RemoveSourceFile(const char* path) const {
  if (SourceDescriptor() < 0 || path == nullptr || *path == '\0') return false;
  struct stat named;
  struct stat source;
  if (::stat(path, &named) != 0 || ::fstat(SourceDescriptor(), &source) != 0 ||
      named.st_dev != source.st_dev || named.st_ino != source.st_ino) {
    return false;
  }
  return ::unlink(path) == 0;
}

}  // namespace corvane::platform
