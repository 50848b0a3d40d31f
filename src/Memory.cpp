// Small blocks kept for the next file. TagLib makes and drops thousands of small objects for
// every file it reads (strings, byte vectors, list and map nodes); glibc keeps only seven
// blocks of a size at hand, and the rest of each file's frees take its slow path, which costs
// more than the parsing. Here a small block goes back onto a list of blocks of its size, and
// the next file takes it from there. Larger ones go to malloc as before.
//
// The program is single-threaded. Builds with the sanitizers leave this file out, so that
// they see every allocation.

#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t granule = 16;
constexpr std::size_t sizes = 1024 / granule;  // list n: blocks that hold n granules or more

struct FreeBlock {
  FreeBlock* next;
};
FreeBlock* freeBlocks[sizes + 1];

void* allocate(std::size_t size) {
  const std::size_t list = size == 0 ? 1 : (size + granule - 1) / granule;
  if (list <= sizes) {
    if (FreeBlock* block = freeBlocks[list]) {
      freeBlocks[list] = block->next;
      return block;
    }
    size = list * granule;
  }
  void* block = std::malloc(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void release(void* block) noexcept {
  if (block == nullptr) return;
  // What a block holds says which list it may serve; malloc keeps that for us.
  const std::size_t list = malloc_usable_size(block) / granule;
  if (list > sizes) {
    std::free(block);
    return;
  }
  FreeBlock* freed = static_cast<FreeBlock*>(block);
  freed->next = freeBlocks[list];
  freeBlocks[list] = freed;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
