// InfoArena: chunked block store with per-size free lists.
#include <new>

#include "markweave/InfoArenaInternal.h"
#include "platform/HugePageMemory.h"

using corvane::platform::kHugePageSize;

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer's interface (its header does not come with g++). Under
// the sanitizer, room no block holds is marked unreadable, so that reading
// or writing past a block into free room, or using a freed block, is caught
// as it would be on the heap.
extern "C" void __asan_poison_memory_region(void const volatile* address, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile* address, size_t size);
#define CORVANE_POISON(address, size) __asan_poison_memory_region(address, size)
#define CORVANE_UNPOISON(address, size) __asan_unpoison_memory_region(address, size)
#else
#define CORVANE_POISON(address, size) ((void)(address), (void)(size))
#define CORVANE_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

InfoArena::~InfoArena() {
  for (const Chunk& chunk : chunks_) {
    CORVANE_UNPOISON(chunk.base, chunk.size);
    if (chunk.hugePages)
      corvane::platform::UnmapHugePageRegion(chunk.base, chunk.size);
    else
      ::operator delete(chunk.base, std::align_val_t(16));
  }
}

void InfoArena::AddChunk() {
  chunks_.reserve(chunks_.size() + 1);  // a throw here leaves nothing to leak
  Chunk chunk{nullptr, chunkSize_, false};
  if (chunkSize_ >= kHugePageSize) {
    chunk.base = corvane::platform::MapHugePageRegion(chunkSize_, true);
    chunk.hugePages = chunk.base != nullptr;
  }
  if (chunk.base == nullptr)
    chunk.base = static_cast<char*>(::operator new(chunkSize_, std::align_val_t(16)));
  chunks_.push_back(chunk);
  CORVANE_POISON(chunk.base, chunk.size);
  next_ = chunk.base;
  end_ = next_ + chunk.size;
  // Chunks grow with the tree, so a small map stays small and a large tree
  // needs few chunks.
  if (chunkSize_ < kHugePageSize) chunkSize_ *= 2;
}

int InfoArena::ClassOf(size_t size) {
  if (size <= kSmallClasses * kStep) return size == 0 ? 0 : static_cast<int>((size - 1) / kStep);
  int index = kSmallClasses;
  for (size_t room = 512; room < size; room *= 2) ++index;
  return index;
}

size_t InfoArena::ClassSize(int index) {
  return index < kSmallClasses ? size_t(index + 1) * kStep : size_t(512) << (index - kSmallClasses);
}

size_t InfoArena::Room(size_t size) { return size > kLargest ? size : ClassSize(ClassOf(size)); }

void* InfoArena::Allocate(size_t size) {
  if (size > kLargest) return ::operator new(size, std::align_val_t(16));
  const int index = ClassOf(size);
  const size_t room = ClassSize(index);
  if (FreeBlock* block = free_[index]) {
    CORVANE_UNPOISON(block, room);
    free_[index] = block->next;
    return block;
  }
  // The tail of the old chunk is left unused.
  if (static_cast<size_t>(end_ - next_) < room) AddChunk();
  void* block = next_;
  next_ += room;
  CORVANE_UNPOISON(block, room);
  return block;
}

void InfoArena::Free(void* block, size_t size) {
  if (block == nullptr) return;
  if (size > kLargest) {
    ::operator delete(block, std::align_val_t(16));
    return;
  }
  const int index = ClassOf(size);
  auto* freed = static_cast<FreeBlock*>(block);
  freed->next = free_[index];
  free_[index] = freed;
  CORVANE_POISON(block, ClassSize(index));
}
