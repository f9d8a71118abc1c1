#include "app/buffers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/simulate.h"
#include "app/vorn.h"
#include "platform/dosmem.h"
#include "platform/heap.h"

namespace {

constexpr std::size_t kIndexBytes = sizeof(msgpointer);

// Heap requests seen through the seam, in order; shared with the exit
// reports of the death tests.
std::vector<std::size_t> requests;

// Records every heap request and refuses those `refuse` picks.
template <typename Refuse>
void watch_heap(Refuse refuse) {
  heap::fail_when([refuse](std::size_t bytes) {
    requests.push_back(bytes);
    return refuse(bytes);
  });
}

bool is_master_request(std::size_t bytes) { return bytes > 3250 * kIndexBytes; }

class Buffers : public ::testing::Test {
 protected:
  void SetUp() override {
    requests.clear();
    heap::fail_when({});
    dpmi::configure();
    sim_inityet = 0;
    sim_init();
    masterbuf = nullptr;
    msgptr = nullptr;
    readbuffer = writebuffer = nullptr;
    mastersize = 0;
    MAXPTRS = 0;
  }
  void TearDown() override {
    heap::fail_when({});
    heap::free(masterbuf);
    heap::free(msgptr);
    masterbuf = nullptr;
    msgptr = nullptr;
  }
};

TEST_F(Buffers, PlentyOfMemoryTakesLargestSizes) {
  watch_heap([](std::size_t) { return false; });
  allocate_buffers();

  // 4 MB plus the probe's extra, shrunk back to 4 MB; then the full index.
  EXPECT_EQ(requests, (std::vector<std::size_t>{0x408000, 0x400000, 3250 * kIndexBytes}));
  EXPECT_EQ(mastersize, 0x3F0000);
  EXPECT_EQ(mastersize, 4128768);
  ASSERT_NE(masterbuf, nullptr);
  // The block reaches 0x10000 bytes past the usable size (checked by the
  // sanitizer build) and starts zero-filled.
  EXPECT_EQ(masterbuf[mastersize + 0xFFFF], 0);
  masterbuf[mastersize + 0xFFFF] = 1;
  EXPECT_EQ(MAXPTRS, 3250u);
  ASSERT_NE(msgptr, nullptr);
  EXPECT_EQ(msgptr[3249].buffer, nullptr);
}

TEST_F(Buffers, StreamBuffersComeFromConventionalMemory) {
  allocate_buffers();
  ASSERT_NE(readbuffer, nullptr);
  ASSERT_NE(writebuffer, nullptr);
  EXPECT_TRUE(dpmi::contains(readbuffer));
  EXPECT_TRUE(dpmi::contains(writebuffer));
  EXPECT_EQ(writebuffer - readbuffer, 0x8000);
  EXPECT_EQ(readbuffersize, 0x8000u);
  EXPECT_EQ(writebuffersize, 0x8000u);
  EXPECT_EQ(dpmi::blocks_held(), 2);
  EXPECT_TRUE(std::all_of(writebuffer, writebuffer + 0x8000, [](char c) { return c == 0; }));
}

struct Probe {
  std::size_t largest;     // the largest master request the heap grants
  int32_t usable;          // mastersize afterwards
  std::size_t requests;    // calloc requests of the master probe
};

class BuffersProbe : public Buffers, public ::testing::WithParamInterface<Probe> {};

TEST_P(BuffersProbe, MasterSizeStepsDownBy4096) {
  const Probe p = GetParam();
  watch_heap([p](std::size_t b) { return is_master_request(b) && b > p.largest; });
  allocate_buffers();
  EXPECT_EQ(mastersize, p.usable);
  // The probe's requests, then the shrink to the size that succeeded.
  ASSERT_EQ(requests.size(), p.requests + 2);
  EXPECT_EQ(requests[p.requests - 1], static_cast<std::size_t>(p.usable) + 0x10000 + 0x8000);
  EXPECT_EQ(requests[p.requests], static_cast<std::size_t>(p.usable) + 0x10000);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, BuffersProbe,
    ::testing::Values(Probe{0x408000, 0x3F0000, 1},
                      Probe{0x407FFF, 0x3FF000 - 0x10000, 2},
                      Probe{0x208000, 0x200000 - 0x10000, 513},
                      // The smallest size tried: the first of the series not above 256000.
                      Probe{253952 + 0x8000, 253952 - 0x10000, 963}));

TEST_F(Buffers, MissingStreamBuffersDoNotStopTheStage) {
  dpmi::configure(64 * 1024 + 0x8000 - 16, 64 * 1024);  // one paragraph short of one buffer
  allocate_buffers();
  EXPECT_EQ(readbuffer, nullptr);
  EXPECT_EQ(writebuffer, nullptr);
  EXPECT_EQ(readbuffersize, 0x8000u);
  EXPECT_EQ(writebuffersize, 0x8000u);
  EXPECT_EQ(MAXPTRS, 3250u);
  EXPECT_NE(msgptr, nullptr);
}

TEST_F(Buffers, OnlyWriteBufferMissing) {
  dpmi::configure(64 * 1024 + 0x8000, 64 * 1024);
  allocate_buffers();
  EXPECT_NE(readbuffer, nullptr);
  EXPECT_EQ(writebuffer, nullptr);
}

TEST_F(Buffers, IndexStepsDownBy10) {
  watch_heap([](std::size_t b) { return !is_master_request(b) && b > 3001 * kIndexBytes; });
  allocate_buffers();
  EXPECT_EQ(MAXPTRS, 3000u);
  EXPECT_EQ(requests.back(), 3000 * kIndexBytes);
}

// Death tests report what the heap saw on the way out.
void report_requests() {
  std::size_t master = 0, index = 0, last_master = 0;
  for (std::size_t b : requests) {
    if (is_master_request(b)) {
      master++;
      last_master = b;
    } else {
      index++;
    }
  }
  std::fprintf(stderr, "master %zu last %zu index %zu\n", master, last_master, index);
}

class BuffersDeath : public Buffers {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Buffers::SetUp();
  }
};

TEST_F(BuffersDeath, NoMasterBufferEndsWith255) {
  watch_heap([](std::size_t b) { return is_master_request(b); });
  // 963 sizes from 0x400000 down to 253952, each with 0x8000 on top.
  EXPECT_EXIT(
      {
        std::atexit(report_requests);
        allocate_buffers();
      },
      ::testing::ExitedWithCode(255), "master 963 last 286720 index 0");
}

TEST_F(BuffersDeath, FailedShrinkEndsWith255) {
  watch_heap([](std::size_t b) { return b == 0x400000; });
  EXPECT_EXIT(
      {
        std::atexit(report_requests);
        allocate_buffers();
      },
      ::testing::ExitedWithCode(255), "master 2 last 4194304 index 0");
}

TEST_F(BuffersDeath, NoIndexOf100EntriesEndsWith1) {
  watch_heap([](std::size_t b) { return !is_master_request(b); });
  // 316 counts from 3250 down to 100.
  EXPECT_EXIT(
      {
        std::atexit(report_requests);
        allocate_buffers();
      },
      ::testing::ExitedWithCode(1), "master 2 last 4194304 index 316");
}

}  // namespace
