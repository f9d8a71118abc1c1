#include "app/run/buffers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/simulate.h"
#include "app/base/vorn.h"
#include "console/vidkit.h"
#include "platform/cp437.h"
#include "platform/dosmem.h"
#include "platform/heap.h"
#include "platform/screen.h"
#include "platform/video.h"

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

// What a log would show of the screen: finished rows, UTF-8.
std::string transcript;

std::vector<std::string> transcript_lines() {
  std::vector<std::string> lines;
  std::istringstream in(transcript);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string utf8(std::string_view cp437_text) { return cp437::to_utf8(cp437_text); }

const std::string kSeparator(78, '\xC4');
constexpr uint8_t kRows = 25;
constexpr uint8_t kBannerRows = 1;

class Buffers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The screen as the run leaves it before this stage: cleared, a banner
    // on top, start-up colours.
    screen::attach(screen::mode::transcript, kRows,
                   [](std::string_view bytes) { transcript.append(bytes); });
    vidkit_init();
    directvideo = 1;
    clrscr();
    textattr(0x1E);
    cprintf("Banner\r\n");
    textattr(0x0B);
    transcript.clear();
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
  std::fprintf(stderr, "%smaster %zu last %zu index %zu\n", transcript.c_str(), master,
               last_master, index);
}

// A heap that refuses the requests of one kind ends the run with the
// program's exit code and line, once it has asked for each size in turn.
struct refusal {
  const char* name;
  bool (*refuse)(std::size_t bytes);
  int code;
  const char* report;  // the line, then what the heap saw
};
void PrintTo(const refusal& r, std::ostream* os) { *os << r.name; }

class BuffersDeath : public Buffers, public ::testing::WithParamInterface<refusal> {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Buffers::SetUp();
  }
};

TEST_P(BuffersDeath, EndsWithItsCodeAndLine) {
  watch_heap(GetParam().refuse);
  EXPECT_EXIT(
      {
        std::atexit(report_requests);
        allocate_buffers();
      },
      ::testing::ExitedWithCode(GetParam().code), GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(
    Refused, BuffersDeath,
    ::testing::Values(
        // 963 sizes from 0x400000 down to 253952, each with 0x8000 on top.
        refusal{"NoMasterBufferEndsWith255", [](std::size_t b) { return is_master_request(b); },
                255, "^\\* Not enough memory\\.\nmaster 963 last 286720 index 0"},
        refusal{"FailedShrinkEndsWith255", [](std::size_t b) { return b == 0x400000; }, 255,
                "^\\* Not enough memory\\.\nmaster 2 last 4194304 index 0"},
        // 316 counts from 3250 down to 100.
        refusal{"NoIndexOf100EntriesEndsWith1",
                [](std::size_t b) { return !is_master_request(b); }, 1,
                "\\* Not enough conventional ram to hold indexes\\.  Aborting\\.\\.\n"
                "master 2 last 4194304 index 316"}),
    [](const ::testing::TestParamInfo<refusal>& info) { return std::string(info.param.name); });

TEST_F(Buffers, ScreenShowsSizesAboveSeparator) {
  allocate_buffers();
  // The separator has no line end, so a transcript never shows its row; it
  // is checked in video memory.
  EXPECT_EQ(transcript_lines(),
            (std::vector<std::string>{
                utf8("\xFE Master buffer: 4128768"),
                utf8("\xFA (Roughly between 252 and 2752 messages, depending on size)"),
                utf8("\xFE Fast read buffering enabled"), utf8("\xFE Fast write buffering enabled"),
                utf8("\xFE Index can hold 3250 messages")}));

  const uint8_t separator_row = kBannerRows + 6;
  EXPECT_EQ(vram::row_text(separator_row), kSeparator);
  EXPECT_EQ(vram::attribute_at(1, separator_row), 8);
  EXPECT_EQ(vram::attribute_at(78, separator_row), 8);
  EXPECT_EQ(vram::row_text(separator_row + 1), "");
  EXPECT_EQ(c_ti.win_top, separator_row + 1);
  EXPECT_EQ(c_ti.win_bottom, kRows);
  EXPECT_EQ(c_ti.win_left, 1);
  EXPECT_EQ(c_ti.win_right, 80);
  EXPECT_EQ(c_ti.cur_x, 1);
  EXPECT_EQ(c_ti.cur_y, 1);
  EXPECT_EQ(gfx::cursor_y(), separator_row + 1);
}

TEST_F(Buffers, MissingStreamBuffersAreReportedAndStageGoesOn) {
  dpmi::configure(64 * 1024 + 0x8000 - 16, 64 * 1024);
  allocate_buffers();
  EXPECT_EQ(transcript_lines(),
            (std::vector<std::string>{
                utf8("\xFE Master buffer: 4128768"),
                utf8("\xFA (Roughly between 252 and 2752 messages, depending on size)"),
                "* No read buffer available.  Continuing anyways..",
                "* No write buffer available.  Continuing anyways..",
                utf8("\xFE Index can hold 3250 messages")}));
  EXPECT_EQ(vram::row_text(kBannerRows + 6), kSeparator);
  EXPECT_EQ(c_ti.win_top, kBannerRows + 7);
}

TEST_F(Buffers, OverwrittenIndexAttemptLeavesNoTrace) {
  watch_heap([](std::size_t b) { return b == 3250 * kIndexBytes; });
  allocate_buffers();
  EXPECT_EQ(MAXPTRS, 3240u);
  const std::vector<std::string> lines = transcript_lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4], utf8("\xFE Index can hold 3240 messages"));
  EXPECT_EQ(transcript.find("Allocating"), std::string::npos);
  EXPECT_EQ(vram::row_text(kBannerRows + 5), "\xFE Index can hold 3240 messages");
}

TEST_F(Buffers, StartupLinesStayWhileOutputScrollsBelow) {
  allocate_buffers();
  const uint8_t separator_row = kBannerRows + 6;
  std::vector<std::string> fixed;
  for (uint8_t row = 1; row <= separator_row; row++) fixed.push_back(vram::row_text(row));

  textattr(0x03);
  for (int i = 0; i < 40; i++) cprintf("line %d\r\n", i);

  for (uint8_t row = 1; row <= separator_row; row++) {
    EXPECT_EQ(vram::row_text(row), fixed[row - 1]) << "row " << int{row};
  }
  EXPECT_EQ(vram::row_text(1), "Banner");
  EXPECT_EQ(vram::attribute_at(1, separator_row), 8);
  // The window holds 18 rows; the cursor's row at the bottom is empty.
  EXPECT_EQ(vram::row_text(separator_row + 1), "line 23");
  EXPECT_EQ(vram::row_text(kRows - 1), "line 39");
  EXPECT_EQ(vram::row_text(kRows), "");
}

}  // namespace
