// Small blocks kept for the next file. TagLib makes and drops thousands of small objects for
// every file it reads (strings, byte vectors, list and map nodes); glibc keeps only seven
// blocks of a size at hand, and the rest of each file's frees take its slow path, which costs
// more than the parsing. Here a small block goes back onto a list of blocks of its size, and
// the next file takes it from there. Larger ones go to malloc as before.
//
// The lists' sizes are glibc's own: a request of n bytes gets a chunk of n + 8 bytes rounded
// up to 16 (32 at least), of which the block holds all but 8, so 24, 40, 56 ... bytes. A
// request costs the chunk malloc would give it anyway, and a block rejoins the list it came
// from by the size its delete is told (C++'s sized delete, most of TagLib's), else by what
// malloc says it holds: no header on any block.
//
// The lists hold at most 1 MiB; past that, a freed block goes back to malloc, which can hand
// it to a request of any size. A plain song or one with a cover frees far less (0.4 MiB at
// most, of 10,000 songs), so every small block it frees waits for the next file; a hostile
// file of millions of small objects (many-frames.mp3: 35 million) gives nearly all of them
// back, and a folder of such files peaks as its worst one alone. Peak resident size, KiB,
// with the lists and without them (bench/memory, 24 December 2026):
//   many-frames.mp3 alone                          391,472 / 391,540
//   four crafted files of that kind in one folder  392,952 / 392,008
//   the fuzzing corpus under 12 names              43,444 / 43,308
//   10,000 plain songs                             5,876 / 5,876
// Held out, the report takes 1.16 times as long on plain songs, 1.04 on covers; glibc told to
// keep up to 65,535 blocks of a size at hand (a tunable of its environment at start, which the
// program cannot set for itself) 1.09 times as long.
//
// The program is single-threaded. Built with AddressSanitizer, the lists stay in, and tell it
// which of their blocks are free: a block on a list is poisoned (a read or write of it, or a
// second delete, is reported), as is the tail of a block past the bytes asked for; and the
// lists are emptied into malloc at exit, so that its leak check finds any block they lost.

#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define TAGREPORT_CHECKED_LISTS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAGREPORT_CHECKED_LISTS 1
#endif
#endif

#ifdef TAGREPORT_CHECKED_LISTS
#include <sanitizer/asan_interface.h>

#include <cstdio>
#endif

namespace {

constexpr std::size_t header = 8;    // what glibc keeps in front of each block
constexpr std::size_t granule = 16;  // its chunks' step
constexpr std::size_t smallest = 2;  // chunks are 32 bytes or more: 2 granules
constexpr std::size_t lists = 64;    // list n: chunks of n + smallest granules (32 ... 1040)
constexpr std::size_t maxHeld = 1 << 20;  // bytes the lists may hold

// The list for a request of `bytes`: the smallest whose blocks hold that many.
constexpr std::size_t listFor(std::size_t bytes) {
  const std::size_t chunk = (bytes + header + granule - 1) / granule;
  return chunk < smallest ? 0 : chunk - smallest;
}
// The list a block that holds `bytes` may join: the largest whose requests it holds (from
// glibc, one of exactly that size; from another malloc put in its place, one it rounds up to).
constexpr std::size_t listHolding(std::size_t bytes) {
  const std::size_t chunk = (bytes + header) / granule;
  return chunk < smallest ? lists : chunk - smallest;
}
constexpr std::size_t blockSize(std::size_t list) {
  return (list + smallest) * granule - header;
}
static_assert(blockSize(0) == 24 && listFor(24) == 0 && listFor(25) == 1 && listFor(0) == 0);
static_assert(listHolding(24) == 0 && listHolding(39) == 0 && listHolding(40) == 1);

struct FreeBlock {
  FreeBlock* next;
};
FreeBlock* freeBlocks[lists];
std::size_t held = 0;  // bytes on the lists

#ifdef TAGREPORT_CHECKED_LISTS
bool draining = false;

[[noreturn]] void fault(const char* what, const void* block) {
  std::fprintf(stderr, "tagreport: small-block lists: %s (block %p)\n", what, block);
  __sanitizer_print_stack_trace();
  std::abort();
}

// Every block left on the lists goes back to malloc at exit, and any freed later goes there
// too, so that what the leak check finds was lost.
struct Drain {
  ~Drain() {
    draining = true;
    for (FreeBlock*& list : freeBlocks) {
      while (FreeBlock* block = list) {
        ASAN_UNPOISON_MEMORY_REGION(block, sizeof(FreeBlock));
        list = block->next;
        std::free(block);
      }
    }
    held = 0;
  }
} drain;

// Opens the bytes asked for of a block for a request, and closes the rest it holds.
void* handOut(void* block, std::size_t size) {
  const std::size_t holds = malloc_usable_size(block);
  // Under the sanitizer a block holds what malloc was asked for: one that holds other than
  // glibc would give this request was asked for another size, or joined another list.
  if (holds != blockSize(listFor(size))) fault("a block not of its list's size", block);
  ASAN_POISON_MEMORY_REGION(block, holds);
  ASAN_UNPOISON_MEMORY_REGION(block, size == 0 ? 1 : size);
  return block;
}
#else
void* handOut(void* block, std::size_t) { return block; }
#endif

void* mallocOrThrow(std::size_t size) {
  void* block = std::malloc(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* allocate(std::size_t size) {
  if (size > blockSize(lists - 1)) {
#ifdef TAGREPORT_CHECKED_LISTS
    // glibc rounds this up as well, the sanitizer not: asked for what glibc would give, it
    // hands the lists the same blocks to free as in the program as built.
    if (size < std::size_t{1} << 48) return handOut(mallocOrThrow(blockSize(listFor(size))), size);
#endif
    return mallocOrThrow(size);
  }
  const std::size_t list = listFor(size);
  if (FreeBlock* block = freeBlocks[list]) {
#ifdef TAGREPORT_CHECKED_LISTS
    ASAN_UNPOISON_MEMORY_REGION(block, sizeof(FreeBlock));
#endif
    freeBlocks[list] = block->next;
    held -= blockSize(list);
    return handOut(block, size);
  }
  return handOut(mallocOrThrow(blockSize(list)), size);
}

// Puts a block back onto `list`, or back to malloc past the lists or their cap. `holds` is
// what malloc says the block holds, asked only by the sanitizer's checks.
void putBack(void* block, std::size_t list, [[maybe_unused]] std::size_t holds) noexcept {
#ifdef TAGREPORT_CHECKED_LISTS
  // A block given out has at least its first byte open; one on a list has none.
  if (__asan_address_is_poisoned(block)) fault("a block deleted twice, or never given out", block);
  if (draining) {
    std::free(block);
    return;
  }
#endif
  if (list >= lists || held + blockSize(list) > maxHeld) {
    std::free(block);
    return;
  }
  FreeBlock* freed = static_cast<FreeBlock*>(block);
#ifdef TAGREPORT_CHECKED_LISTS
  ASAN_UNPOISON_MEMORY_REGION(block, sizeof(FreeBlock));
#endif
  freed->next = freeBlocks[list];
  freeBlocks[list] = freed;
  held += blockSize(list);
#ifdef TAGREPORT_CHECKED_LISTS
  ASAN_POISON_MEMORY_REGION(block, holds);
#endif
}

void release(void* block) noexcept {
  if (block == nullptr) return;
  // What a block holds says which list it may serve; malloc keeps that for us.
  const std::size_t holds = malloc_usable_size(block);
  putBack(block, listHolding(holds), holds);
}

// A delete that is told the size asked for: the block came from that request's list, or was
// made for it, so malloc need not be asked what it holds (most of TagLib's deletes).
void release(void* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  const std::size_t list = size > blockSize(lists - 1) ? lists : listFor(size);
#ifdef TAGREPORT_CHECKED_LISTS
  const std::size_t holds = malloc_usable_size(block);
  if (list < lists && listHolding(holds) != list) fault("a block deleted with another size", block);
  putBack(block, list, holds);
#else
  putBack(block, list, 0);
#endif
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
void operator delete(void* block, std::size_t size) noexcept { release(block, size); }
void operator delete[](void* block, std::size_t size) noexcept { release(block, size); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
