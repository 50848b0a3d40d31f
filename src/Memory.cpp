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
// What the lists may hold is bounded (tuning::listsHold); past that, a freed block goes back
// to malloc, which can hand it to a request of any size. So a plain song's small blocks all
// wait for the next file, while a hostile file of millions of small objects gives nearly all
// of them back, and a folder of such files peaks as its worst one alone (docs/memory.md).
//
// The lists are the main thread's alone, so they take no lock: a block another thread asks for
// or frees goes to malloc, which any block here may go back to. Built with AddressSanitizer, the
// lists stay in, and tell it which of their blocks are free: a block on a list is poisoned (a read
// or write of it, or a second delete, is reported), as is the tail of a block past the bytes asked
// for; and the lists are emptied into malloc at exit, so that its leak check finds any block they
// lost.

#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <new>

#include "Tuning.h"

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
constexpr std::size_t blockSize(std::size_t list) { return (list + smallest) * granule - header; }
constexpr std::size_t largestSmall = blockSize(lists - 1);  // larger requests go to malloc
static_assert(blockSize(0) == 24 && listFor(24) == 0 && listFor(25) == 1 && listFor(0) == 0);
static_assert(listHolding(24) == 0 && listHolding(39) == 0 && listHolding(40) == 1);
static_assert(listFor(largestSmall) == lists - 1 && listHolding(largestSmall) == lists - 1);

struct FreeBlock {
  FreeBlock* next;
};
FreeBlock* freeBlocks[lists];
std::size_t held = 0;  // bytes on the lists

// Set on the main thread as the program starts (static objects are made there); false on every
// other, and before then.
thread_local bool listsHere = false;
struct MarkMainThread {
  MarkMainThread() { listsHere = true; }
} markMainThread;

// What the sanitizer build adds: each of these does nothing in the program as shipped.
#ifdef TAGREPORT_CHECKED_LISTS
bool drained = false;

[[noreturn]] void fault(const char* what, const void* block) {
  std::fprintf(stderr, "tagreport: small-block lists: %s (block %p)\n", what, block);
  __sanitizer_print_stack_trace();
  std::abort();
}

// Every block left on the lists goes back to malloc at exit, and any freed later goes there
// too, so that what the leak check finds was lost.
struct Drain {
  ~Drain() {
    drained = true;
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

// What malloc is asked for a request past the lists. glibc rounds it up, the sanitizer not:
// asked for what glibc would give, it hands the lists the same blocks to free as in the
// program as built.
std::size_t askedOfMalloc(std::size_t size) {
  return size < std::size_t{1} << 48 ? blockSize(listFor(size)) : size;
}

// Opens the bytes asked for of a block for a request, and closes the rest it holds. Under the
// sanitizer a block holds what malloc was asked for: one that holds other than glibc would
// give this request was asked for another size, or joined another list.
void* handOut(void* block, std::size_t size) {
  const std::size_t holds = malloc_usable_size(block);
  if (holds != blockSize(listFor(size))) fault("a block not of its list's size", block);
  ASAN_POISON_MEMORY_REGION(block, holds);
  ASAN_UNPOISON_MEMORY_REGION(block, size == 0 ? 1 : size);
  return block;
}

// The link of a block on a list, opened to be read or written.
void openLink(FreeBlock* block) { ASAN_UNPOISON_MEMORY_REGION(block, sizeof(FreeBlock)); }

// A block filed on a list: all it holds closed.
void closeFiled(void* block) { ASAN_POISON_MEMORY_REGION(block, malloc_usable_size(block)); }

// A block given out has at least its first byte open; one on a list has none.
void checkGivenOut(void* block) {
  if (__asan_address_is_poisoned(block)) fault("a block deleted twice, or never given out", block);
}

// A sized delete's block must be one of the list its size names.
void checkSizeTold(void* block, std::size_t list) {
  if (list < lists && listHolding(malloc_usable_size(block)) != list)
    fault("a block deleted with another size", block);
}

bool draining() { return drained; }
#else
constexpr std::size_t askedOfMalloc(std::size_t size) { return size; }
inline void* handOut(void* block, std::size_t) { return block; }
inline void openLink(FreeBlock*) {}
inline void closeFiled(void*) {}
inline void checkGivenOut(void*) {}
inline void checkSizeTold(void*, std::size_t) {}
constexpr bool draining() { return false; }
#endif

void* mallocOrThrow(std::size_t size) {
  void* block = std::malloc(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* allocate(std::size_t size) {
  if (size > largestSmall) return handOut(mallocOrThrow(askedOfMalloc(size)), size);
  // Off the main thread, or before it is marked, a block of its list's size all the same: it
  // may be freed on the main thread, and join that list.
  const std::size_t list = listFor(size);
  if (FreeBlock* block = listsHere ? freeBlocks[list] : nullptr) {
    openLink(block);
    freeBlocks[list] = block->next;
    held -= blockSize(list);
    return handOut(block, size);
  }
  return handOut(mallocOrThrow(blockSize(list)), size);
}

// Puts a block back onto `list`, or back to malloc past the lists or their bound.
void putBack(void* block, std::size_t list) noexcept {
  checkGivenOut(block);
  if (!listsHere || list >= lists || held + blockSize(list) > tuning::listsHold || draining()) {
    std::free(block);
    return;
  }
  FreeBlock* freed = static_cast<FreeBlock*>(block);
  openLink(freed);
  freed->next = freeBlocks[list];
  freeBlocks[list] = freed;
  held += blockSize(list);
  closeFiled(block);
}

void release(void* block) noexcept {
  if (block == nullptr) return;
  // What a block holds says which list it may serve; malloc keeps that for us.
  putBack(block, listHolding(malloc_usable_size(block)));
}

// A delete that is told the size asked for: the block came from that request's list, or was
// made for it, so malloc need not be asked what it holds (most of TagLib's deletes).
void release(void* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  const std::size_t list = size > largestSmall ? lists : listFor(size);
  checkSizeTold(block, list);
  putBack(block, list);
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
