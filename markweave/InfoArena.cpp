// InfoArena: chunked block store with per-size free lists.
#include "markweave/InfoArenaInternal.h"

#include <new>

InfoArena::~InfoArena() {
  for (char* chunk : chunks_) ::operator delete(chunk, std::align_val_t(16));
}

int InfoArena::ClassOf(size_t size) {
  if (size <= 256) return size == 0 ? 0 : static_cast<int>((size - 1) / 16);
  int index = 16;
  for (size_t room = 512; room < size; room *= 2) ++index;
  return index;
}

size_t InfoArena::ClassSize(int index) {
  return index < 16 ? size_t(index + 1) * 16 : size_t(512) << (index - 16);
}

size_t InfoArena::Room(size_t size) { return size > kLargest ? size : ClassSize(ClassOf(size)); }

void* InfoArena::Allocate(size_t size) {
  if (size > kLargest) return ::operator new(size, std::align_val_t(16));
  const int index = ClassOf(size);
  if (FreeBlock* block = free_[index]) {
    free_[index] = block->next;
    return block;
  }
  const size_t room = ClassSize(index);
  if (static_cast<size_t>(end_ - next_) < room) {
    // Chunks grow with the tree, so a small map stays small and a large
    // tree needs few chunks; the tail of the old chunk is left unused.
    chunks_.push_back(static_cast<char*>(::operator new(chunkSize_, std::align_val_t(16))));
    next_ = chunks_.back();
    end_ = next_ + chunkSize_;
    if (chunkSize_ < (size_t(1) << 20)) chunkSize_ *= 2;
  }
  void* block = next_;
  next_ += room;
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
}
