// The small-block lists (src/Memory.cpp) from the inside: this program links them as the
// report does, so every new and delete here, gtest's own included, goes through them.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

// The sized deletes, which compilers that do not call them themselves (clang before 19)
// leave undeclared; the lists define them all the same.
#ifndef __cpp_sized_deallocation
void operator delete(void* block, std::size_t size) noexcept;
void operator delete[](void* block, std::size_t size) noexcept;
#endif

namespace {

// How a block goes back: each of these reaches the lists by another way.
enum class Delete { unsized, sized, sizedArray };

// Takes a block of `size` bytes as a compiler would for that kind of delete.
void* take(std::size_t size, Delete how = Delete::sized) {
  return how == Delete::sizedArray ? ::operator new[](size) : ::operator new(size);
}

// Deletes a block of `size` bytes as a compiler would for that kind of delete.
void giveBack(void* block, std::size_t size, Delete how) {
  switch (how) {
    case Delete::unsized: ::operator delete(block); break;
    case Delete::sized: ::operator delete(block, size); break;
    case Delete::sizedArray: ::operator delete[](block, size); break;
  }
}

// Bytes of a block that malloc says are in use (the lists' blocks are, to malloc).
std::size_t inUse() { return mallinfo2().uordblks; }

class SmallBlocksEveryDelete : public ::testing::TestWithParam<Delete> {};

// Every request, of every size up to past the largest list and back, gets a block that holds
// what it asked and aligned as new promises, whatever way the last block of a size was given
// back. A block filed on a list of larger blocks than it holds would be handed to a request it
// cannot hold; a request that reaches past the last list would take a block from outside them.
TEST_P(SmallBlocksEveryDelete, EveryRequestGetsABlockThatHoldsIt) {
  constexpr std::size_t largest = 2100;  // past the largest list's 1,032 bytes
  for (int round = 0; round < 2; ++round) {
    for (std::size_t size = 0; size <= largest; ++size) {
      // Two blocks of the size, then one each of the sizes just above, so that a block filed
      // one list high is the next one handed out.
      void* first = take(size, GetParam());
      void* second = take(size, GetParam());
      giveBack(first, size, GetParam());
      giveBack(second, size, GetParam());
      for (std::size_t above : {size + 1, size + 8, size + 16, size + 17}) {
        void* block = take(above, GetParam());
        const std::size_t holds = malloc_usable_size(block);
        if (holds < above) {
          // Said before gtest allocates for its message, which a list gone wrong may corrupt.
          std::fprintf(stderr, "a request of %zu bytes got a block of %zu, after blocks of %zu\n",
                       above, holds, size);
          FAIL() << "a request got a block smaller than it asked";
        }
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u);
        giveBack(block, above, GetParam());
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, SmallBlocksEveryDelete,
                         ::testing::Values(Delete::unsized, Delete::sized, Delete::sizedArray),
                         [](const ::testing::TestParamInfo<Delete>& info) {
                           switch (info.param) {
                             case Delete::unsized: return "Unsized";
                             case Delete::sized: return "Sized";
                             default: return "SizedArray";
                           }
                         });

// Blocks live at the same time never share a byte, across all the lists.
TEST(SmallBlocks, BlocksHeldAtOnceShareNoByte) {
  std::vector<unsigned char*> blocks;
  std::vector<std::size_t> sizes;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t size = 1; size <= 1100; size += 7) {
      blocks.push_back(static_cast<unsigned char*>(take(size)));
      sizes.push_back(size);
    }
    for (std::size_t i = 0; i < blocks.size(); ++i)
      for (std::size_t b = 0; b < sizes[i]; ++b) blocks[i][b] = static_cast<unsigned char>(i);
    for (std::size_t i = 0; i < blocks.size(); ++i)
      for (std::size_t b = 0; b < sizes[i]; ++b)
        ASSERT_EQ(blocks[i][b], static_cast<unsigned char>(i)) << "block " << i;
    // Half go back, to be handed out again in the next round.
    for (std::size_t i = blocks.size() / 2; i < blocks.size(); ++i)
      giveBack(blocks[i], sizes[i], Delete::sized);
    blocks.resize(blocks.size() / 2);
    sizes.resize(sizes.size() / 2);
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) giveBack(blocks[i], sizes[i], Delete::sized);
}

// What the lists hold is what is on them: however much has gone through them, blocks freed
// now wait on the lists for the next file, as long as those hold less than their bound. Lists
// that counted a block again each time it was freed, and never less when it was taken, would
// give every block back to malloc after the first MiB of frees, for good.
TEST(SmallBlocks, FreedBlocksStayHeldAfterManyMiBHaveGoneThrough) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps no figures for mallinfo2";
#endif
  // 64 MiB through one list, in blocks taken and freed one at a time.
  for (int i = 0; i < (64 << 20) / 40; ++i) giveBack(take(40), 40, Delete::sized);

  // A hundred blocks of another list (far less than the bound) go back: malloc gets none of
  // them back, but for a few it may keep at hand itself.
  std::vector<void*> blocks;
  for (int i = 0; i < 100; ++i) blocks.push_back(take(1000));
  const std::size_t before = inUse();
  for (void* block : blocks) giveBack(block, 1000, Delete::sized);
  EXPECT_GE(inUse() + 10 * 1024, before) << "malloc got the freed blocks back";
}

// And the bound holds: of 4 MiB of blocks freed at once, malloc gets back all but what the lists
// may hold (1 MiB), and some it keeps at hand itself.
TEST(SmallBlocks, HoldAtMostTheirBound) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps no figures for mallinfo2";
#endif
  std::vector<void*> blocks;
  for (int i = 0; i < (4 << 20) / 1000; ++i) blocks.push_back(take(1000));
  const std::size_t before = inUse();
  for (void* block : blocks) giveBack(block, 1000, Delete::sized);
  const std::size_t returned = before - inUse();
  EXPECT_GE(returned, std::size_t{5} << 19) << "before " << before;
}

// The report's other threads (the terminal's writer, the read-ahead) take and free blocks
// while the main thread does: each must get blocks of its own, and a block may be freed on a
// thread other than the one that took it. Each thread fills every block it holds with its own
// byte and checks it before the block goes: a block handed to both would hold the other's.
TEST(SmallBlocks, ThreadsTakingAndFreedAtOnceShareNoBlock) {
  std::mutex passing;
  std::vector<std::pair<void*, std::size_t>> passed;  // taken on one thread, freed on the other
  std::atomic<int> started{0};
  auto churn = [&](unsigned char mark, std::string& fault) {
    std::vector<std::pair<void*, std::size_t>> held;
    held.reserve(64);
    for (++started; started < 2;) std::this_thread::yield();  // both at once, as far as may be
    for (int round = 0; round < 100000 && fault.empty(); ++round) {
      const std::size_t size = 1 + (round * 37 + mark) % 1100;
      void* block = take(size);
      std::memset(block, mark, size);
      held.emplace_back(block, size);
      if (held.size() < 64) continue;
      for (std::size_t i = 0; i < held.size(); ++i) {
        const auto* bytes = static_cast<const unsigned char*>(held[i].first);
        for (std::size_t b = 0; b < held[i].second; ++b)
          if (bytes[b] != mark) fault = "a block held by one thread was written by another";
        if (i % 4 == 0) {
          const std::lock_guard<std::mutex> lock(passing);
          passed.push_back(held[i]);
        } else {
          giveBack(held[i].first, held[i].second, Delete::sized);
        }
      }
      held.clear();
      std::vector<std::pair<void*, std::size_t>> theirs;
      {
        const std::lock_guard<std::mutex> lock(passing);
        theirs.swap(passed);
      }
      for (const auto& [b, n] : theirs) giveBack(b, n, Delete::sized);
    }
    for (const auto& [b, n] : held) giveBack(b, n, Delete::sized);
  };
  std::string mainFault;
  std::string otherFault;
  std::thread other(churn, 0xA5, std::ref(otherFault));
  churn(0x5A, mainFault);
  other.join();
  for (const auto& [b, n] : passed) giveBack(b, n, Delete::sized);
  EXPECT_EQ(mainFault, "");
  EXPECT_EQ(otherFault, "");
}

}  // namespace
