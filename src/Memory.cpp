// Small blocks kept for the next file. TagLib makes and drops thousands of small objects for
// every file it reads (strings, byte vectors, list and map nodes); glibc keeps only seven
// blocks of a size at hand, and the rest of each file's frees take its slow path, which costs
// more than the parsing. Here a small block goes back onto a list of blocks of its size, and
// the next file takes it from there. Larger ones go to malloc as before.
//
// The program is single-threaded. Builds with the sanitizers leave this file out, so that
// they see every allocation.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t granule = 16;
constexpr std::size_t smallest = 1;
constexpr std::size_t largestSmall = 1024;
constexpr std::size_t sizes = largestSmall / granule;  // lists 1..sizes: blocks of n granules
constexpr std::size_t large = sizes + 1;
// In front of every block: its list, or `large`. 16 bytes keep the block aligned as malloc's.
constexpr std::size_t header = 16;

struct FreeBlock {
  FreeBlock* next;
};
FreeBlock* freeBlocks[sizes + 1];

void* allocate(std::size_t size) {
  const std::size_t list = size < smallest ? smallest : (size + granule - 1) / granule;
  if (list <= sizes) {
    if (FreeBlock* block = freeBlocks[list]) {
      freeBlocks[list] = block->next;
      return block;
    }
  }
  const std::size_t bytes = list <= sizes ? list * granule : size;
  if (bytes > static_cast<std::size_t>(-1) - header) throw std::bad_alloc();
  char* raw = static_cast<char*>(std::malloc(header + bytes));
  if (raw == nullptr) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(raw) = list <= sizes ? list : large;
  return raw + header;
}

void release(void* block) noexcept {
  if (block == nullptr) return;
  char* raw = static_cast<char*>(block) - header;
  const std::size_t list = *reinterpret_cast<std::size_t*>(raw);
  if (list == large) {
    std::free(raw);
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
