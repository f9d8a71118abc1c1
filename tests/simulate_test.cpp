/*
 * Tests the sim_* allocator, which hands out blocks of a simulated low-memory region, together
 * with the dpmi host beneath it. A request is rounded up to 16-byte paragraphs, passed to the host
 * and recorded in sim_table, so the tests compare the table with the host's counters to catch a
 * block lost between the two. All this state is global: the fixture resets the region, the table
 * and the switches before each of its tests, while the DosMem tests configure the host themselves
 * and call it directly. A final random run checks the allocator against a model of first fit.
 */
#include "app/base/simulate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "platform/dosmem.h"

namespace {

constexpr uint32_t kFreeAtStart = 576 * 1024;
constexpr uint32_t kFirstFree = 64 * 1024;  // linear address of the first free paragraph

// Every test starts with the default region, no block held and the
// allocator's table as before its first use.
class Simulate : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host goes first: configure() drops its blocks, so table entries left by an earlier test
    // would name blocks that no longer exist until the table is set up again.
    dpmi::configure();
    sim_inityet = 0;
    sim_init();
    sim_usedosmem = 1;
    sim_useuppermem = 0;
    // Neither success (0) nor a value a test expects, so a later 0 proves that sim_realloc stored
    // it.
    sim_realloc_error = -1;
  }
  void TearDown() override {
    sim_usedosmem = 1;
    sim_useuppermem = 0;
  }

  // An address of 0 marks a free entry, so counting the others gives the blocks the allocator
  // itself knows of. The host's blocks_held() can be higher, as with sim_getselector.
  static int entries_in_use() {
    return static_cast<int>(std::count_if(std::begin(sim_table), std::end(sim_table),
                                          [](const sim_table_type& e) { return e.address != 0; }));
  }
};

struct Rounding {
  uint32_t bytes;
  uint32_t paragraphs;
};

class SimulateRounding : public Simulate, public ::testing::WithParamInterface<Rounding> {};

// Measures the rounding twice. For 17 bytes, 2 paragraphs go: the largest free run drops by 32,
// and the next block starts at 65536 + 32.
TEST_P(SimulateRounding, TakesWholeParagraphs) {
  const Rounding r = GetParam();
  unsigned char* a = sim_alloc(r.bytes);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(dpmi::largest_free(), kFreeAtStart - r.paragraphs * 16);
  // First fit: the next block follows directly.
  unsigned char* b = sim_alloc(16);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(dpmi::linear(a), kFirstFree);
  EXPECT_EQ(dpmi::linear(b), kFirstFree + r.paragraphs * 16);
}

// The sizes sit on both sides of a paragraph boundary (16 and 17, 32 and 33), where rounding down
// or adding a paragraph too many would show.
INSTANTIATE_TEST_SUITE_P(Sizes, SimulateRounding,
                         ::testing::Values(Rounding{1, 1}, Rounding{16, 1}, Rounding{17, 2},
                                           Rounding{32, 2}, Rounding{33, 3},
                                           Rounding{0x8000, 0x800}));

TEST_F(Simulate, AllocRecordsBlockInTable) {
  unsigned char* p = sim_alloc(100);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(dpmi::contains(p));
  EXPECT_EQ(sim_table[0].address, dpmi::linear(p));
  EXPECT_NE(sim_table[0].selector, 0);
  EXPECT_EQ(lastmadeptr, p);
  // pointer() and linear() must undo each other, since the table keeps linear addresses while
  // callers hold pointers.
  EXPECT_EQ(dpmi::pointer(sim_table[0].address), p);
}

TEST_F(Simulate, LargestRequestIsOneParagraphBelow64K) {
  // A 1 MiB region with one reserved paragraph has 0xFFFF paragraphs free,
  // so only the allocator's own limit can refuse the larger request.
  dpmi::configure(0x100000, 16);
  ASSERT_EQ(dpmi::largest_free(), 0xFFFFu * 16);

  uint32_t calls = dpmi::allocate_calls();
  // The limit itself must pass: 0xFFFE of the 0xFFFF free paragraphs go, which leaves the 16 bytes
  // checked below.
  unsigned char* p = sim_alloc(0xFFFEu * 16);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(dpmi::allocate_calls(), calls + 1);
  EXPECT_EQ(dpmi::largest_free(), 16u);
  sim_free(p);

  calls = dpmi::allocate_calls();
  // One byte more rounds up to 0xFFFF paragraphs, which the host could serve. The unchanged call
  // count shows that the allocator refuses before asking it.
  EXPECT_EQ(sim_alloc(0xFFFEu * 16 + 1), nullptr);
  EXPECT_EQ(dpmi::allocate_calls(), calls);
  EXPECT_EQ(dpmi::blocks_held(), 0);
}

TEST_F(Simulate, FullTableGivesNewBlockBack) {
  // One hundred blocks of a paragraph each fill the table but use only 1600 bytes, so the next
  // failure can't come from lack of memory.
  for (int i = 0; i < 100; i++) ASSERT_NE(sim_alloc(16), nullptr) << i;
  ASSERT_EQ(dpmi::blocks_held(), 100);
  const uint32_t free_before = dpmi::largest_free();
  const uint32_t calls = dpmi::allocate_calls();

  EXPECT_EQ(sim_alloc(16), nullptr);
  EXPECT_EQ(dpmi::allocate_calls(), calls + 1);  // the host did hand out a block
  // A block that can't be recorded could never be found again by sim_free, so it has to go back to
  // the host at once.
  EXPECT_EQ(dpmi::blocks_held(), 100);
  EXPECT_EQ(dpmi::largest_free(), free_before);
  // The probe takes its blocks through the same table, so with no entry free it reports 0 although
  // plenty of memory is left.
  EXPECT_EQ(sim_lower_coreleft(), 0u);
  EXPECT_EQ(dpmi::blocks_held(), 100);
}

TEST_F(Simulate, CallocClearsReusedMemory) {
  unsigned char* dirty = sim_alloc(13 * 3200);
  ASSERT_NE(dirty, nullptr);
  std::memset(dirty, 0xAA, 13 * 3200);
  sim_free(dirty);

  unsigned char* p = sim_calloc(13, 3200);
  // Getting the same address back is what gives the zero check its meaning: these are the bytes
  // just filled with 0xAA. 13 * 3200 is 41600, exactly 2600 paragraphs, so no rounding enters the
  // free figure.
  ASSERT_EQ(p, dirty);
  EXPECT_TRUE(std::all_of(p, p + 13 * 3200, [](unsigned char c) { return c == 0; }));
  EXPECT_EQ(dpmi::largest_free(), kFreeAtStart - 13 * 3200);
}

// 100 bytes round up to 112, so 3984 bytes come free. The block behind them bounds that gap, and a
// request of exactly 3984 fits there only if the whole tail was released.
TEST_F(Simulate, ShrinkKeepsPointerAndFreesTail) {
  unsigned char* p = sim_alloc(4096);
  unsigned char* after = sim_alloc(16);
  ASSERT_NE(after, nullptr);
  std::memset(p, 0x5A, 100);

  EXPECT_EQ(sim_realloc(p, 100), p);
  EXPECT_EQ(sim_realloc_error, 0);
  EXPECT_EQ(p[99], 0x5A);
  // The released tail (4096 - 112 bytes) is the first fit for the next block.
  unsigned char* tail = sim_alloc(4096 - 112);
  EXPECT_EQ(tail, p + 112);
}

// 4097 bytes need a 257th paragraph, which the neighbour occupies. A failed grow still returns the
// old pointer, so only sim_realloc_error tells the caller that the size did not change.
TEST_F(Simulate, GrowPastNeighbourFailsAndKeepsBlock) {
  unsigned char* p = sim_alloc(4096);
  unsigned char* after = sim_alloc(16);
  ASSERT_NE(after, nullptr);
  std::memset(after, 0x77, 16);
  const uint32_t free_before = dpmi::largest_free();

  EXPECT_EQ(sim_realloc(p, 4097), p);
  EXPECT_EQ(sim_realloc_error, dpmi::error_insufficient_memory);
  EXPECT_EQ(dpmi::largest_free(), free_before);
  EXPECT_EQ(after[0], 0x77);
  // The block kept its 4096 bytes: a shrink to them gives nothing back.
  sim_free(after);
  EXPECT_EQ(sim_alloc(16), p + 4096);
}

TEST_F(Simulate, GrowIntoFreeSpaceFollowing) {
  unsigned char* p = sim_alloc(4096);
  unsigned char* after = sim_alloc(4096);
  sim_free(after);

  EXPECT_EQ(sim_realloc(p, 8192), p);
  EXPECT_EQ(sim_realloc_error, 0);
  // The next block lands right behind 8192 bytes, which shows that the grow really claimed the
  // space and did not merely report success.
  EXPECT_EQ(sim_alloc(16), p + 8192);
}

TEST_F(Simulate, GrowBeyondRegionFails) {
  unsigned char* p = sim_alloc(16);
  // The size is 0x20000 paragraphs, which cut to 16 bits would be 0: without a check the grow
  // would turn into a resize to nothing.
  EXPECT_EQ(sim_realloc(p, 0x200000), p);  // more paragraphs than 16 bits hold
  EXPECT_EQ(sim_realloc_error, dpmi::error_insufficient_memory);
  EXPECT_EQ(dpmi::largest_free(), kFreeAtStart - 16);
}

TEST_F(Simulate, ReallocToZeroFrees) {
  unsigned char* p = sim_alloc(500);
  EXPECT_EQ(sim_realloc(p, 0), nullptr);
  EXPECT_EQ(dpmi::blocks_held(), 0);
  EXPECT_EQ(entries_in_use(), 0);
  EXPECT_EQ(dpmi::largest_free(), kFreeAtStart);
}

TEST_F(Simulate, ReallocOfNullAllocates) {
  unsigned char* p = sim_realloc(nullptr, 17);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(entries_in_use(), 1);
  EXPECT_EQ(dpmi::largest_free(), kFreeAtStart - 32);
}

// Blocks are found by their exact start address. For an unknown pointer sim_realloc returns null,
// unlike a refused grow, which returns the block it was given.
TEST_F(Simulate, UnknownPointersChangeNothing) {
  unsigned char* p = sim_alloc(64);
  ASSERT_NE(p, nullptr);
  sim_free(nullptr);
  sim_free(p + 16);                  // inside the region, but no block starts there
  sim_free(dpmi::pointer(0x100));    // reserved memory
  EXPECT_EQ(sim_realloc(p + 16, 32), nullptr);
  EXPECT_EQ(dpmi::blocks_held(), 1);
  EXPECT_EQ(entries_in_use(), 1);
  EXPECT_EQ(dpmi::largest_free(), kFreeAtStart - 64);
}

TEST_F(Simulate, FreeClearsEntryForReuse) {
  unsigned char* a = sim_alloc(16);
  unsigned char* b = sim_alloc(16);
  sim_free(a);
  EXPECT_EQ(sim_table[0].address, 0u);
  EXPECT_EQ(sim_table[0].selector, 0);
  // 32 bytes don't fit the 16-byte hole left by a, so c lies behind b in memory yet takes entry 0.
  // Table order therefore says nothing about address order.
  unsigned char* c = sim_alloc(32);
  EXPECT_EQ(sim_table[0].address, dpmi::linear(c));  // lowest free entry taken
  EXPECT_EQ(sim_table[1].address, dpmi::linear(b));
}

struct CoreCase {
  uint32_t region;    // total bytes; the first 64 KiB are reserved
  uint32_t held;      // bytes of a block held during the probe
  uint32_t expected;  // sim_lower_coreleft
};

class SimulateCoreleft : public Simulate, public ::testing::WithParamInterface<CoreCase> {};

TEST_P(SimulateCoreleft, LargestMultipleOf4096) {
  const CoreCase c = GetParam();
  // No block has been taken since SetUp, so changing the region here leaves no stale table entry
  // behind.
  dpmi::configure(c.region, kFirstFree);
  if (c.held != 0) {
    ASSERT_NE(sim_alloc(c.held), nullptr);
  }
  const int held = dpmi::blocks_held();

  // The probe counts in steps of 4096. With 100 bytes held, 112 are gone and 589712 remain, which
  // is 143 whole steps or 585728 bytes. Whatever the probe takes it must give back, hence the
  // block counts after each call.
  EXPECT_EQ(sim_lower_coreleft(), c.expected);
  EXPECT_EQ(sim_lastdosmemory, c.expected);
  EXPECT_EQ(dpmi::blocks_held(), held);
  EXPECT_EQ(coreleft(), c.expected);
  EXPECT_EQ(dpmi::blocks_held(), held);
}

// The cases cover a remainder one byte short of a step and a region with nothing free. With 3 *
// 4096 + 15 bytes, the odd 15 make no paragraph and the held one breaks the third step, so two are
// left.
INSTANTIATE_TEST_SUITE_P(
    Regions, SimulateCoreleft,
    ::testing::Values(CoreCase{640 * 1024, 0, kFreeAtStart},
                      CoreCase{640 * 1024, 100, kFreeAtStart - 4096},
                      CoreCase{kFirstFree + 4096, 0, 4096},
                      CoreCase{kFirstFree + 4095, 0, 0},
                      CoreCase{kFirstFree + 3 * 4096 + 15, 16, 2 * 4096},
                      CoreCase{kFirstFree, 0, 0}));

TEST_F(Simulate, NoConventionalMemoryMeansNull) {
  sim_usedosmem = 0;
  // A marker value: it must survive, because with conventional memory switched off the probe
  // returns before it stores a result.
  sim_lastdosmemory = 1234;
  const uint32_t calls = dpmi::allocate_calls();
  EXPECT_EQ(sim_alloc(16), nullptr);
  EXPECT_EQ(sim_calloc(1, 0x8000), nullptr);
  EXPECT_EQ(sim_realloc(nullptr, 100), nullptr);
  EXPECT_EQ(sim_lower_coreleft(), 0u);
  EXPECT_EQ(coreleft(), 0u);
  EXPECT_EQ(sim_lastdosmemory, 1234u);
  EXPECT_EQ(dpmi::allocate_calls(), calls);
}

TEST_F(Simulate, OverflowingSizesAreRefused) {
  // Even with the fallback on, a size that wraps in 32 bits must not turn
  // into a small request.
  sim_useuppermem = 1;
  const uint32_t calls = dpmi::allocate_calls();
  // Wrapped to 32 bits, the products would be 0, 65521 (0xFFF1) and 0x20000000. The sizes given to
  // sim_alloc wrap when 15 is added for rounding: 0xFFFFFFF1 becomes 0 and 0xFFFFFFFF becomes 14,
  // both zero paragraphs.
  EXPECT_EQ(sim_calloc(0x10000, 0x10000), nullptr);
  EXPECT_EQ(sim_calloc(0x10001, 0xFFFF1), nullptr);
  EXPECT_EQ(sim_calloc(3, 0x60000000), nullptr);
  EXPECT_EQ(sim_alloc(0xFFFFFFF1), nullptr);
  EXPECT_EQ(sim_alloc(0xFFFFFFFF), nullptr);
  EXPECT_EQ(dpmi::allocate_calls(), calls);
  EXPECT_EQ(dpmi::blocks_held(), 0);
}

TEST_F(Simulate, FallbackUsesHeapWhenEnabled) {
  sim_useuppermem = 1;
  // Only 1024 bytes are free, so a request for 4096 can't be met from the region and has to come
  // from the heap.
  dpmi::configure(kFirstFree + 1024, kFirstFree);
  unsigned char* p = sim_alloc(4096);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(dpmi::contains(p));
  std::memset(p, 0x33, 4096);
  p = sim_realloc(p, 100000);  // a heap block goes back to the heap
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[4095], 0x33);
  sim_free(p);

  // The upper figure is the host's largest free run in bytes, not rounded to 4096, so coreleft()
  // can report 1024 where the lower probe finds no whole step.
  EXPECT_EQ(sim_upper_coreleft(), 1024u);
  EXPECT_EQ(MemInfo.largest_free, 1024u);
  EXPECT_EQ(sim_lower_coreleft(), 0u);  // the probe stops at the first heap block
  EXPECT_EQ(coreleft(), 1024u);
  EXPECT_EQ(dpmi::blocks_held(), 0);
}

TEST_F(Simulate, UpperCoreleftIsZeroWithoutFallback) {
  EXPECT_EQ(sim_upper_coreleft(), 0u);
}

TEST_F(Simulate, GetSelectorBlockStaysOutOfTable) {
  const int16_t a = sim_getselector(0);
  // Saved now because the next call overwrites lastmadeptr.
  unsigned char* pa = lastmadeptr;
  const int16_t b = sim_getselector(12345);
  ASSERT_NE(a, 0);
  ASSERT_NE(b, 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(dpmi::linear(pa), kFirstFree);
  // A request for 0 bytes still takes one paragraph, so the second block starts 16 bytes after the
  // first.
  EXPECT_EQ(dpmi::linear(lastmadeptr), kFirstFree + 16);
  EXPECT_EQ(entries_in_use(), 0);
  EXPECT_EQ(dpmi::blocks_held(), 2);
  // These blocks have no table entry to be found by, so they are released by selector.
  sim_dumpselector(a);
  sim_dumpselector(b);
  EXPECT_EQ(dpmi::blocks_held(), 0);
}

TEST_F(Simulate, GetSelectorFailsWhenMemoryIsGone) {
  dpmi::configure(kFirstFree, kFirstFree);
  EXPECT_EQ(sim_getselector(0), 0);
}

TEST(DosMem, SelectorsAreUniqueWhileHeld) {
  dpmi::configure();
  std::set<uint16_t> held;
  uint16_t segment, selector, error;
  for (int i = 0; i < 300; i++) {
    ASSERT_TRUE(dpmi::allocate(1, &segment, &selector, &error));
    EXPECT_NE(selector, 0);
    EXPECT_TRUE(held.insert(selector).second);
    // Every third block goes back at once: of 300, 100 are released and 200 stay held. The insert
    // above fails if a selector is handed out again while its block lives.
    if (i % 3 == 0) {  // release some so that selectors come round again
      dpmi::release(selector);
      held.erase(selector);
    }
  }
  EXPECT_EQ(dpmi::blocks_held(), static_cast<int>(held.size()));
}

TEST(DosMem, ResizeOfUnknownSelectorFails) {
  dpmi::configure();
  uint16_t error = 0;
  EXPECT_FALSE(dpmi::resize(4711, 1, &error));
  EXPECT_EQ(error, dpmi::error_invalid_block);
}

TEST(DosMem, ConfigureDropsEveryBlock) {
  dpmi::configure();
  uint16_t segment, selector, error;
  ASSERT_TRUE(dpmi::allocate(100, &segment, &selector, &error));
  dpmi::configure(128 * 1024, 16);
  EXPECT_EQ(dpmi::blocks_held(), 0);
  EXPECT_EQ(dpmi::largest_free(), 128u * 1024 - 16);
  // 0x2000 paragraphs are the full 128 KiB, one more than the 0x1FFF left after the reserved
  // paragraph.
  EXPECT_FALSE(dpmi::allocate(0x2000, &segment, &selector, &error));
  EXPECT_EQ(error, dpmi::error_insufficient_memory);
  EXPECT_FALSE(dpmi::contains(dpmi::pointer(0) + 128 * 1024));
  EXPECT_EQ(dpmi::pointer(128 * 1024), nullptr);
  // The region is global, so the default is put back for whatever runs next.
  dpmi::configure();
}

// Random allocations, frees, shrinks and grows against a model of first fit:
// every block keeps its pattern, lies where first fit puts it, and a grow
// succeeds exactly when the paragraphs after the block are free.
TEST_F(Simulate, StressKeepsContentsAndFollowsFirstFit) {
  struct live {
    uint32_t size;     // bytes the caller may use
    uint32_t span;     // bytes the block occupies (whole paragraphs)
    uint8_t tag;
  };
  std::map<unsigned char*, live> blocks;  // ordered by address
  constexpr uint32_t kRegionEnd = 640 * 1024;
  // The fixed seed repeats the same run each time, so a step number in a failure message can be
  // reached again.
  std::mt19937 rng(20240611);
  uint8_t next_tag = 1;
  int refused = 0, table_full = 0, grown = 0, not_grown = 0, shrunk = 0;

  // Each byte depends on the tag and on its own offset, so contents that were moved within a block
  // show up as well as foreign ones.
  auto fill = [](unsigned char* p, uint32_t from, uint32_t to, uint8_t tag) {
    for (uint32_t i = from; i < to; i++) p[i] = static_cast<uint8_t>(tag * 31 + i);
  };
  auto intact = [](unsigned char* p, const live& b) {
    for (uint32_t i = 0; i < b.size; i++) {
      if (p[i] != static_cast<uint8_t>(b.tag * 31 + i)) return false;
    }
    return true;
  };
  auto span_of = [](uint32_t size) { return (size + 15) / 16 * 16; };
  // Walks the blocks in address order and returns the first gap that holds the span, else the
  // space behind the last block. 0 can mean "no room" because real addresses start at 64 KiB.
  auto first_fit = [&](uint32_t span) -> uint32_t {
    uint32_t start = kFirstFree;
    for (const auto& [p, b] : blocks) {
      if (dpmi::linear(p) >= start + span) return start;
      start = dpmi::linear(p) + b.span;
    }
    return start + span <= kRegionEnd ? start : 0;
  };
  // Small and large blocks, so that both the table and the memory run out.
  auto random_size = [&]() {
    const uint32_t most = rng() % 2 ? 2000 : 40000;
    return std::uniform_int_distribution<uint32_t>(1, most)(rng);
  };
  // There must be at least one block, or size() - 1 would wrap. The loop below ensures this by
  // allocating whenever the map is empty.
  auto pick = [&]() {
    auto it = blocks.begin();
    std::advance(it, std::uniform_int_distribution<size_t>(0, blocks.size() - 1)(rng));
    return it;
  };

  for (int step = 0; step < 4000; step++) {
    const int op = std::uniform_int_distribution<int>(0, 9)(rng);
    if (blocks.empty() || op < 4) {
      const uint32_t size = random_size();
      // With 100 blocks live the table is full, so null is expected even where the memory has
      // room.
      const uint32_t expected = blocks.size() < 100 ? first_fit(span_of(size)) : 0;
      unsigned char* p = sim_alloc(size);
      if (expected == 0) {
        ASSERT_EQ(p, nullptr) << "step " << step;
        (blocks.size() < 100 ? refused : table_full)++;
        continue;
      }
      ASSERT_NE(p, nullptr) << "step " << step;
      ASSERT_EQ(dpmi::linear(p), expected) << "step " << step;
      const live b{size, span_of(size), next_tag++};
      fill(p, 0, size, b.tag);
      blocks[p] = b;
    } else if (op < 7) {
      auto it = pick();
      ASSERT_TRUE(intact(it->first, it->second)) << "step " << step;
      sim_free(it->first);
      blocks.erase(it);
    } else {
      auto it = pick();
      unsigned char* p = it->first;
      live& b = it->second;
      const uint32_t size = random_size();
      const auto next = std::next(it);
      const uint32_t limit = next == blocks.end() ? kRegionEnd : dpmi::linear(next->first);
      // The block may extend up to the next one or the region's end. A shrink passes this test as
      // well, since its span is never larger than the present one.
      const bool fits = dpmi::linear(p) + span_of(size) <= limit;
      ASSERT_EQ(sim_realloc(p, size), p) << "step " << step;
      ASSERT_EQ(sim_realloc_error, fits ? 0 : dpmi::error_insufficient_memory) << "step " << step;
      (!fits ? not_grown : size > b.size ? grown : shrunk)++;
      // After a refused grow the model stays as it was, so later checks prove that the old size
      // and contents survived. After a successful one only the new bytes are filled, which leaves
      // the old ones to be verified.
      if (fits) {
        if (size > b.size) fill(p, b.size, size, b.tag);
        b.size = size;
        b.span = span_of(size);
      }
    }
    ASSERT_EQ(dpmi::blocks_held(), static_cast<int>(blocks.size()));
    // Looks at blocks the step did not touch, where a write past a neighbour's end would show.
    if (step % 100 == 0) {
      for (const auto& [p, b] : blocks) ASSERT_TRUE(intact(p, b)) << "step " << step;
    }
  }
  for (const auto& [p, b] : blocks) EXPECT_TRUE(intact(p, b));
  // The run went down every path.
  EXPECT_GT(refused, 0);
  EXPECT_GT(table_full, 0);
  EXPECT_GT(grown, 0);
  EXPECT_GT(not_grown, 0);
  EXPECT_GT(shrunk, 0);
}

}  // namespace
