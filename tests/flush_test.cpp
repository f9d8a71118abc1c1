// Sort and flush: the line comparisons, the output order, the flush cycle,
// and the order on disk of writing, syncing and deleting sources.
#include "app/output/flush.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/base/vorn.h"
#include "app/files/naming.h"
#include "app/merge/reader.h"
#include "console/vidkit.h"
#include "platform/video.h"
#include "tests/support/engine.h"
#include "tests/support/inbound.h"
#include "tests/support/marks_record.h"
#include "tools/pktwriter.h"

namespace {

namespace fs = std::filesystem;
using testing_support::echo;

struct LineCase {
  const char* s1;
  const char* s2;
  int cmp;   // strlinecmp
  int icmp;  // strlineicmp
};

class Lines : public ::testing::TestWithParam<LineCase> {};

TEST_P(Lines, CompareUpToTheLineEnd) {
  const LineCase& c = GetParam();
  EXPECT_EQ(strlinecmp(c.s1, c.s2), c.cmp);
  EXPECT_EQ(strlineicmp(c.s1, c.s2), c.icmp);
  EXPECT_EQ(strlinecmp(c.s2, c.s1), -c.cmp);
  EXPECT_EQ(strlineicmp(c.s2, c.s1), -c.icmp);
}

INSTANTIATE_TEST_SUITE_P(
    Flush, Lines,
    ::testing::Values(LineCase{"FIDO", "FIDO", 0, 0},
                      LineCase{"FIDO\rtext", "FIDO\nother", 1, 1},  // CR after LF
                      LineCase{"FIDO\x01x", "FIDO\x01y", 0, 0},     // nothing past the end
                      LineCase{"FIDO", "FIDO\x01", -1, -1},         // NUL before ^A
                      LineCase{"FIDO\r", "FIDOTEST\r", -1, -1},     // a leading part first
                      LineCase{"", "A", -1, -1},                    // netmail first
                      LineCase{"fido", "FIDO", 1, 0}, LineCase{"Zebra", "apple", -1, 1},
                      LineCase{"a", "[", 1, -1},      // only a-z are mapped
                      LineCase{"\xE4", "z", 1, 1}));  // bytes compare unsigned

// The sort orders exactly as compare does, over the lines that make its
// shortcuts go wrong: line ends of every kind early and late, bytes below
// the line-end codes, case, long shared beginnings, high bytes.
TEST(Sort, OrdersAsCompareDoes) {
  const std::vector<std::string> pieces = {"",   "\r", "\n", "\x01", "\x05", "a",     "A",
                                           "z",  "[",   "\xE4", "FIDO.", "fido.", "NEWS", "news"};
  std::vector<std::string> lines;
  uint32_t seed = 7;
  for (int i = 0; i < 3000; i++) {
    std::string line;
    for (int n = static_cast<int>(seed % 5); n > 0; n--) {
      seed = seed * 1103515245u + 12345u;
      line += pieces[(seed >> 16) % pieces.size()];
    }
    seed = seed * 1103515245u + 12345u;
    lines.push_back(line);
  }
  std::vector<msgpointer> index(lines.size() / 2);
  for (std::size_t i = 0; i < index.size(); i++) {
    index[i].area = lines[2 * i].data();
    index[i].subject = lines[2 * i + 1].data();
    index[i].datetime = static_cast<uint32_t>(i % 7);
    index[i].size = static_cast<int32_t>(i);  // tells each message apart
  }
  const std::vector<msgpointer> input = index;
  msgpointer* saved = msgptr;
  const uint32_t savedcount = msgcount;
  msgptr = index.data();
  msgcount = static_cast<uint32_t>(index.size());
  sortstuff();
  msgptr = saved;
  msgcount = savedcount;
  for (std::size_t i = 1; i < index.size(); i++) {
    ASSERT_LE(compare(&index[i - 1], &index[i]), 0) << i;
  }
  // Each message of the input exactly once, with all its fields: none
  // dropped for a neighbour that compares equal, none doubled.
  std::vector<int> seen(index.size(), 0);
  for (const msgpointer& m : index) {
    ASSERT_GE(m.size, 0);
    ASSERT_LT(static_cast<std::size_t>(m.size), input.size());
    const msgpointer& was = input[static_cast<std::size_t>(m.size)];
    EXPECT_EQ(m.area, was.area);
    EXPECT_EQ(m.subject, was.subject);
    EXPECT_EQ(m.datetime, was.datetime);
    seen[static_cast<std::size_t>(m.size)]++;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(seen.size()));
}

class Flush : public testing_support::engine_fixture {
 protected:
  void SetUp() override {
    engine_fixture::SetUp();
    std::strcpy(pkte, "PKT");
    std::strcpy(outfilename, "out.new");
    outfile = std::fopen("out.new", "wb");
    setvbuf(outfile, streambuf_, _IOFBF, sizeof streambuf_);
    const pktheadertype h = pkt::header();
    std::fwrite(&h, sizeof h, 1, outfile);
  }

  void TearDown() override {
    if (outfile != nullptr) std::fclose(outfile);
    outfile = nullptr;
    for (const char* name : {"a.kll", "b.kll", "D.KLL"}) forget_kll(name);
  }

  // Reads `messages` as one source packet, flushing as the reader does.
  void read(const std::vector<pkt::message>& messages) {
    std::string body;
    for (const pkt::message& m : messages) body += pkt::message_bytes(m);
    body.append(2, '\0');
    std::FILE* f = fmemopen(body.data(), body.size(), "rb");
    getmessages(f);
    std::fclose(f);
  }

  // The messages in the output so far, in file order.
  std::vector<std::string> written() {
    std::fflush(outfile);
    const auto p = pkt::read_packet("out.new");
    EXPECT_TRUE(p.has_value());
    std::vector<std::string> out;
    if (p) {
      for (const pkt::parsed& m : p->messages) out.push_back(m.bytes);
    }
    return out;
  }

  static std::vector<std::string> bytes_of(const std::vector<pkt::message>& messages,
                                           const std::vector<int>& order) {
    std::vector<std::string> out;
    for (int i : order) out.push_back(pkt::message_bytes(messages[static_cast<std::size_t>(i)]));
    return out;
  }

  // A source file of `size` bytes.
  static void put(const std::string& name, std::size_t size = 200) {
    ASSERT_TRUE(pkt::write_file(name, std::string(size, 'x')));
  }

  testing_support::working_dir dir_;
  char streambuf_[0x8000];
};

TEST_F(Flush, WritesNetmailFirstThenAreasSubjectsAndDates) {
  const std::vector<pkt::message> in = {
      echo("fido.chat", "Hello"),                            // 0: lower case after upper case
      echo("FIDOTEST", "banana"),                            // 1
      echo("", "Zebra"),                                     // 2: netmail
      echo("FIDOTEST", "Re: apple", "02 Jan 86  00:00:00"),  // 3
      echo("FIDOTEST", "APPLE", "01 Jan 86  00:00:00"),      // 4: same subject, earlier
      echo("LINUX", "12:Kernel", "03 Jan 86  00:00:00"),     // 5
      echo("LINUX", "kernel", "Thu  2 Jan 86 00:00"),        // 6: weekday form, a day earlier
      echo("FIDOTEST", "Apple pie"),                         // 7: "apple" is a leading part
      echo("FIDO", "x"),                                     // 8: a leading part of FIDOTEST
      echo("", "Aardvark"),                                  // 9: netmail
  };
  read(in);
  dump_memory();
  EXPECT_EQ(written(), bytes_of(in, {9, 2, 8, 4, 3, 7, 1, 6, 5, 0}));
  EXPECT_EQ(totalmsgs, 10);
  EXPECT_EQ(msgcount, 0u);
}

TEST_F(Flush, SortsTwoMessagesReadOutOfOrder) {
  const std::vector<pkt::message> in = {echo("A", "Same", "02 Jan 86  00:00:00"),
                                        echo("A", "Same", "01 Jan 86  00:00:00")};
  read(in);
  dump_memory();
  EXPECT_EQ(written(), bytes_of(in, {1, 0}));
}

TEST_F(Flush, ShowsItsWordsOnOneLine) {
  read({echo("A", "x"), echo("B", "y"), echo("C", "z")});
  dump_memory();
  EXPECT_EQ(vram::row_text(1),
            "3 msgs: Sorting.. Writing.. Killing completed sources... Continuing.");
  dump_memory();
  EXPECT_EQ(vram::row_text(2), "Nothing in buffer.. Killing completed sources... Continuing.");
  EXPECT_EQ(c_ti.cur_y, 3);
}

struct Capacity {
  bool index;  // the index is the small one; else the buffer
};

class Runs : public Flush, public ::testing::WithParamInterface<Capacity> {};

TEST_P(Runs, GroupLargerThanOneFlushIsWrittenAsSortedRunsEachMessageOnce) {
  std::vector<pkt::message> in;
  for (const char* s : {"j", "c", "h", "a", "f", "i", "b", "e", "g", "d"})
    in.push_back(echo("A", s));
  const std::size_t size = pkt::message_bytes(in[0]).size();
  if (GetParam().index) {
    use_buffer(0x10000, 3);
  } else {
    use_buffer(static_cast<int32_t>(2 * size + 1), 100);  // the third one starts below the limit
  }
  read({in.begin(), in.begin() + 4});  // a packet can straddle flushes
  read({in.begin() + 4, in.end()});
  dump_memory();

  EXPECT_EQ(written(), bytes_of(in, {1, 2, 0, 3, 4, 5, 6, 7, 8, 9}))
      << "runs of three, each sorted on its own";
  EXPECT_EQ(totalmsgs, 10);
}

INSTANTIATE_TEST_SUITE_P(Flush, Runs, ::testing::Values(Capacity{true}, Capacity{false}));

TEST_F(Flush, DeletesOnlyTheSourcesThisRunRead) {
  put("a.kll");
  put("b.kll");      // left by another run: may hold messages no output has
  put("D.KLL");      // ours, spelled in upper case by some tool
  put("e.kll", 60);  // too small to be a packet
  testing_support::note_read_source("a.kll");
  testing_support::note_read_source("D.KLL");
  read({echo("A", "x")});
  dump_memory();
  EXPECT_TRUE(fs::exists("a.kll")) << "a flush in the middle of a group deletes nothing";
  EXPECT_TRUE(kill_completed_sources(outfile, kll_group()));
  EXPECT_FALSE(fs::exists("a.kll"));
  EXPECT_FALSE(fs::exists("D.KLL"));
  EXPECT_TRUE(fs::exists("b.kll"));
  EXPECT_TRUE(fs::exists("e.kll"));
  EXPECT_EQ(pending_klls(), 0u);
}

TEST_F(Flush, GivesASourceWrittenToAfterItWasReadBackItsPacketName) {
  put("a.kll");
  put("b.kll");
  testing_support::note_read_source("a.kll");
  testing_support::note_read_source("b.kll");
  // A writer that does not lock appends to one; another file takes the
  // other's name.
  { std::ofstream("a.kll", std::ios::app) << "one more message"; }
  { std::ofstream("b.tmp") << std::string(fs::file_size("b.kll"), 'x'); }
  fs::rename("b.tmp", "b.kll");
  read({echo("A", "x")});
  dump_memory();
  sourcechanged = false;
  EXPECT_TRUE(kill_completed_sources(outfile, kll_group()));
  // Read again by the next run, beside this run's output: the run says so
  // in its exit code.
  EXPECT_TRUE(fs::exists("a.pkt"));
  EXPECT_TRUE(fs::exists("b.pkt"));
  EXPECT_FALSE(fs::exists("a.kll"));
  EXPECT_FALSE(fs::exists("b.kll"));
  EXPECT_TRUE(sourcechanged);
  EXPECT_EQ(pending_klls(), 0u);
  EXPECT_NE(vram::row_text(2).find("* a.kll: changed since it was read; it is a.pkt again"),
            std::string::npos)
      << vram::row_text(2);
  EXPECT_NE(vram::row_text(3).find("* b.kll: no longer the file that was read; it is b.pkt again"),
            std::string::npos)
      << vram::row_text(3);
}

// A damaged source is kept as .bad only as it was read: written to since,
// it too gets back its packet name.
TEST_F(Flush, KeepsADamagedSourceAsBadOnlyUnchanged) {
  put("a.kll");
  put("b.kll");
  testing_support::note_read_source("a.kll");
  testing_support::note_read_source("b.kll");
  settle_kll("a.kll", static_cast<int64_t>(fs::file_size("a.kll")), "junk at 60-64");
  settle_kll("b.kll", static_cast<int64_t>(fs::file_size("b.kll")), "junk at 60-64");
  { std::ofstream("b.kll", std::ios::app) << "one more message"; }
  read({echo("A", "x")});
  dump_memory();
  EXPECT_TRUE(kill_completed_sources(outfile, kll_group()));
  EXPECT_TRUE(fs::exists("a.bad"));
  EXPECT_TRUE(fs::exists("b.pkt"));
  EXPECT_FALSE(fs::exists("b.bad"));
  EXPECT_EQ(pending_klls(), 0u);
}

TEST_F(Flush, OutputIsOnDiskBeforeASourceIsDeleted) {
  put("a.kll");
  testing_support::note_read_source("a.kll");
  read({echo("A", "x"), echo("B", "y")});
  const std::size_t bytes = pktheadersize + pkt::message_bytes(echo("A", "x")).size() +
                            pkt::message_bytes(echo("B", "y")).size();
  ASSERT_LT(bytes, sizeof streambuf_) << "the stream would hold it all in its buffer";
  dump_memory();
  // The size read back comes from the page cache, synced or not: the order
  // the file services report tells whether the sync came first.
  testing_support::record_marks(true);
  EXPECT_TRUE(kill_completed_sources(outfile, kll_group()));
  testing_support::record_marks(false);
  EXPECT_FALSE(fs::exists("a.kll"));
  EXPECT_EQ(fs::file_size("out.new"), bytes);
  const std::size_t synced = testing_support::first_mark("synced " + std::to_string(fileno(outfile)));
  const std::size_t deleted = testing_support::first_mark("fileop/unlink");
  ASSERT_LT(deleted, testing_support::recorded_marks().size()) << testing_support::marks_line();
  EXPECT_LT(synced, deleted) << "the source went before the output was synced: "
                             << testing_support::marks_line();
}

class FailedWrite : public Flush, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(FailedWrite, KeepsEverySourceAndSaysWhy) {
  // A full disk: with a small buffer the write itself fails, with a large
  // one the flush before the deletion.
  std::fclose(outfile);
  outfile = std::fopen("/dev/full", "wb");
  ASSERT_NE(outfile, nullptr);
  setvbuf(outfile, streambuf_, _IOFBF, GetParam());
  put("a.kll");
  testing_support::note_read_source("a.kll");
  read({echo("A", "x"), echo("B", "y")});
  dump_memory();

  EXPECT_TRUE(writefailed);
  EXPECT_TRUE(fs::exists("a.kll"));
  EXPECT_EQ(msgcount, 0u);
  const std::string line = vram::row_text(2);
  EXPECT_EQ(line.rfind("* Write failed: ", 0), 0u) << line;
  EXPECT_NE(line.find("No space left on device"), std::string::npos) << line;

  dump_memory();  // nothing more is deleted once a write failed
  EXPECT_FALSE(kill_completed_sources(outfile, kll_group()));
  EXPECT_TRUE(fs::exists("a.kll"));
  std::fclose(outfile);
  outfile = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Flush, FailedWrite, ::testing::Values(16, 0x8000));

}  // namespace
