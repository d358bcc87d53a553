// InfoArena: the block store a tree of information maps takes its items and texts from.
#pragma once

#include <cstddef>
#include <vector>

// Hands out blocks carved from large chunks, and keeps freed blocks in lists
// by size, so a tree of a million items costs a few hundred chunk
// allocations instead of millions of heap blocks with their headers, and a
// tree whose items are replaced over and over reuses their room. Blocks of
// more than 4 KB come from the heap. Chunks double up to 2 MB; from there on
// each is a huge page mapping, so a large tree costs a page fault per 2 MB
// instead of one per 4 KB (which, on these machines, took longer than the
// parse itself). Everything is released with the arena.
// Not thread-safe: one tree, one thread at a time, like the maps.
class InfoArena {
 public:
  InfoArena() = default;
  ~InfoArena();
  InfoArena(const InfoArena&) = delete;
  InfoArena& operator=(const InfoArena&) = delete;

  // A block of at least size bytes, aligned to 8 bytes (as much as any object
  // of a tree needs), whose usable room Room(size) tells. Throws
  // std::bad_alloc.
  void* Allocate(size_t size);
  // Gives back a block of Allocate(size); null is ignored.
  void Free(void* block, size_t size);
  // The bytes a block asked for with size really holds.
  static size_t Room(size_t size);

  // Blocks up to this size come from the chunks; larger ones from the heap.
  static constexpr size_t kLargest = 4096;
  // The size class of a block of size bytes (at most kLargest), and the
  // bytes of each block of a class.
  static int ClassOf(size_t size);
  static size_t ClassSize(int index);

 private:
  // Sizes 8..256 by 8 (a short name and text cost no more than they take),
  // then 512..4096 by doubling.
  static constexpr int kSmallClasses = 32;
  static constexpr size_t kStep = 8;
  static constexpr int kClasses = kSmallClasses + 4;

  struct FreeBlock {
    FreeBlock* next;
  };
  struct Chunk {
    char* base;
    size_t size;
    bool hugePages;  // a huge page mapping, else from the heap
  };
  // Appends a chunk of chunkSize_ bytes and carves from it. Throws std::bad_alloc.
  void AddChunk();
  FreeBlock* free_[kClasses] = {};
  char* next_ = nullptr;
  char* end_ = nullptr;
  size_t chunkSize_ = 4096;
  std::vector<Chunk> chunks_;
};

// What the maps of one tree share: the block store their items live in, the
// path separator (interned) and the unique flag. The map that makes a tree
// owns it.
struct InfoTree {
  InfoTree(const char* separator, bool unique) : separator(separator), unique(unique) {}
  const char* separator;
  bool unique;
  InfoArena arena;
};
