// Duplicates: the digest, and the check of each message the reader takes:
// against the earlier ones since the last flush, against earlier flushes of
// the group, and when memory runs out.
#include "app/output/duplicates.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/base/vorn.h"
#include "app/options/options.h"
#include "app/output/digest.h"
#include "app/output/flush.h"
#include "platform/heap.h"
#include "tests/support/engine.h"
#include "tests/support/inbound.h"
#include "tools/pktwriter.h"

namespace {

using testing_support::echo;
using testing_support::numbered;

int bits_apart(const digesttype& a, const digesttype& b) {
  return std::popcount(a.lo ^ b.lo) + std::popcount(a.hi ^ b.hi);
}

// Every one-bit change of messages of every length up to a few stripes,
// tail included, gives a digest of its own that differs from the
// original's in about half its bits: a word that reached only one half, or
// no half, of the digest shows here.
TEST(Digest, EveryOneBitChangeGivesItsOwnDigestWithHalfTheBitsChanged) {
  std::string bytes;
  for (int i = 0; i < 140; i++) bytes += static_cast<char>('A' + i * 7 % 53);
  for (const std::size_t length : {0, 1, 7, 8, 31, 32, 33, 63, 64, 100, 140}) {
    SCOPED_TRACE(length);
    const std::string original = bytes.substr(0, length);
    const digesttype d = digest(original.data(), original.size());
    std::set<std::pair<uint64_t, uint64_t>> seen = {{d.lo, d.hi}};
    for (std::size_t bit = 0; bit < length * 8; bit++) {
      std::string changed = original;
      changed[bit / 8] = static_cast<char>(changed[bit / 8] ^ (1 << (bit % 8)));
      const digesttype c = digest(changed.data(), changed.size());
      EXPECT_TRUE(seen.insert({c.lo, c.hi}).second) << "bit " << bit;
      EXPECT_GE(std::popcount(c.lo ^ d.lo), 12) << "bit " << bit;
      EXPECT_GE(std::popcount(c.hi ^ d.hi), 12) << "bit " << bit;
      EXPECT_NEAR(bits_apart(c, d), 64, 32) << "bit " << bit;
    }
  }
}

TEST(Digest, TrailingZerosAndWordsSwappedBetweenChainsChangeIt) {
  const std::string a(40, 'x');
  const std::string b = a + std::string(1, '\0');
  EXPECT_NE(digest(a.data(), a.size()), digest(b.data(), b.size()));
  // Two different words trading places, within a stripe and across stripes.
  std::string words = "AAAAAAAABBBBBBBBCCCCCCCCDDDDDDDDEEEEEEEE";
  const digesttype d = digest(words.data(), words.size());
  std::string swapped = "BBBBBBBBAAAAAAAACCCCCCCCDDDDDDDDEEEEEEEE";
  EXPECT_NE(digest(swapped.data(), swapped.size()), d);
  swapped = "EEEEEEEEBBBBBBBBCCCCCCCCDDDDDDDDAAAAAAAA";
  EXPECT_NE(digest(swapped.data(), swapped.size()), d);
  const std::string zeros(64, '\0');
  const digesttype z = digest(zeros.data(), zeros.size());
  EXPECT_FALSE(z.lo == 0 && z.hi == 0);
}

class Duplicates : public testing_support::engine_fixture {
 protected:
  void SetUp() override {
    engine_fixture::SetUp();
    use_buffer(0x40000, 400);
    keepduplicates = false;
    totalduplicates = 0;
    dryrun = false;
    forget_digests();
    outfile = std::tmpfile();  // the group's output, read back by the check
    ASSERT_NE(outfile, nullptr);
  }
  void TearDown() override {
    heap::fail_when(nullptr);
    forget_digests();
    dryrun = false;
    if (outfile != nullptr) std::fclose(outfile);
    outfile = nullptr;
  }

  // Takes `messages` into the master buffer and the index as the reader
  // does between two flushes, asking about each, and flushes them to the
  // output; returns what the index held, which the flush wrote.
  // The flush sorts them by subject, as it would: the output's order is
  // not the order they were taken in.
  std::vector<std::string> flush(const std::vector<std::string>& messages) {
    static char noline[] = "";
    const uint32_t before = totalduplicates;
    char* at = masterbuf;
    for (const std::string& m : messages) {
      std::memcpy(at, m.data(), m.size());
      // The subject follows the fixed part and two strings (to, from).
      char* subject = at + pktmsgfixedsize;
      for (int i = 0; i < 2; i++) subject += std::strlen(subject) + 1;
      msgpointer& entry = msgptr[msgcount];
      entry = msgpointer{at, static_cast<int32_t>(m.size()), noline, subject, 0};
      if (already_taken(entry)) continue;  // the next one goes to the same place
      msgcount++;
      at += m.size();
    }
    std::vector<std::string> out;
    for (uint32_t i = 0; i < msgcount; i++) out.emplace_back(msgptr[i].buffer, msgptr[i].size);
    EXPECT_EQ(totalduplicates - before, messages.size() - out.size());
    dump_memory();
    EXPECT_EQ(msgcount, 0u);
    return out;
  }
};

std::string msg(const std::string& subject, const std::string& date = "01 Jan 86  02:34:56",
                const std::string& body = "Text of the message.\r") {
  pkt::message m = echo("FIDOTEST", subject, date);
  m.body = body;
  return pkt::message_bytes(m);
}

TEST_F(Duplicates, KeepsTheFirstOfEachWithinAFlushInOrder) {
  const std::string a = msg("a"), b = msg("b"), c = msg("c");
  EXPECT_EQ(flush({a, b, a, c, b, a}), (std::vector<std::string>{a, b, c}));
  EXPECT_EQ(totalduplicates, 3u);
}

TEST_F(Duplicates, MessagesDifferingInOneByteAllStay) {
  const std::string base = msg("Hello");
  std::string attribute = base;
  attribute[offsetof(pktmsgtype, attribute)] = 1;  // fixed part only
  const std::vector<std::string> all = {
      base,
      attribute,
      msg("Hello", "01 Jan 86  02:34:57"),                             // date
      msg("hello"),                                                    // subject, letter case
      msg("Hello", "01 Jan 86  02:34:56", "Text of the message!\r"),   // body
      msg("Hello", "01 Jan 86  02:34:56", "Text of the message.\r "),  // one byte longer
  };
  EXPECT_EQ(flush(all), all);
  EXPECT_EQ(flush(all), std::vector<std::string>{});  // every one written already
  EXPECT_EQ(totalduplicates, all.size());
}

TEST_F(Duplicates, CopiesOfMessagesOfEarlierFlushesGoUntilTheGroupEnds) {
  const std::string a = msg("a"), b = msg("b"), c = msg("c");
  EXPECT_EQ(flush({a, b}), (std::vector<std::string>{a, b}));
  EXPECT_EQ(flush({b, c, a}), (std::vector<std::string>{c}));
  forget_digests();
  EXPECT_EQ(flush({a, c}), (std::vector<std::string>{a, c}));
  keepduplicates = true;
  EXPECT_EQ(flush({a, a, c}), (std::vector<std::string>{a, a, c}));
  EXPECT_EQ(totalduplicates, 2u);
}

// The flush writes a message where the sort puts it: the check knows each
// message written by where it went, whatever its place before the sort.
TEST_F(Duplicates, CopiesAreFoundWhereverTheSortPutTheMessages) {
  const std::string a = msg("a"), b = msg("b"), c = msg("c"), d = msg("d");
  EXPECT_EQ(flush({c, b, a}), (std::vector<std::string>{c, b, a}));
  std::string written(static_cast<std::size_t>(std::ftell(outfile)), '\0');
  ASSERT_EQ(pread(fileno(outfile), written.data(), written.size(), 0),
            static_cast<ssize_t>(written.size()));
  EXPECT_EQ(written, a + b + c);
  EXPECT_EQ(flush({a, d, c, b}), std::vector<std::string>{d});
  EXPECT_EQ(totalduplicates, 3u);
}

// A digest that matches one of an earlier flush drops nothing by itself:
// the copy goes only when the output holds its bytes where they were
// written. Here the output's bytes are changed under the check.
TEST_F(Duplicates, AMatchWithAnEarlierFlushIsReadBackFromTheOutput) {
  const std::string a = msg("a"), b = msg("b");
  EXPECT_EQ(flush({a, b}), (std::vector<std::string>{a, b}));
  const std::string other(a.size() + b.size(), 'x');
  ASSERT_EQ(pwrite(fileno(outfile), other.data(), other.size(), 0),
            static_cast<ssize_t>(other.size()));
  EXPECT_EQ(flush({b, a}), (std::vector<std::string>{b, a}));
  // Written again, intact, after the changed bytes: now they are copies.
  EXPECT_EQ(flush({a, b}), std::vector<std::string>{});
  EXPECT_EQ(totalduplicates, 2u);
}

// An output that cannot be read back: a real run writes the copy again and
// says so once; a dry run, which writes nothing to compare with, takes the
// digest's word.
TEST_F(Duplicates, AnOutputNotReadBackKeepsTheCopyButADryRunDropsIt) {
  std::string screen;
  testing_support::start_console([&screen](std::string_view row) { screen += row; });
  for (const bool dry : {false, true}) {
    SCOPED_TRACE(dry);
    forget_digests();
    dryrun = dry;
    std::fclose(outfile);
    outfile = std::fopen("/dev/null", "wb");
    ASSERT_NE(outfile, nullptr);
    const std::string a = msg("a");
    EXPECT_EQ(flush({a}).size(), 1u);
    EXPECT_EQ(flush({a, a}).size(), dry ? 0u : 1u);
  }
  EXPECT_NE(screen.find("* Could not read back"), std::string::npos) << screen;
}

std::vector<std::string> numbered(int first, int count) {
  std::vector<std::string> out;
  for (int i = first; i < first + count; i++) out.push_back(msg(numbered("S", i)));
  return out;
}

// Far more messages than the first table holds: it grows several times and
// still knows every one.
TEST_F(Duplicates, AGroupOfManyFlushesKnowsEveryMessageItWrote) {
  for (int first = 0; first < 20000; first += 400) {
    EXPECT_EQ(flush(numbered(first, 400)).size(), 400u) << first;
  }
  for (int first = 0; first < 20000; first += 400) {
    EXPECT_EQ(flush(numbered(first, 400)).size(), 0u) << first;
  }
  EXPECT_EQ(totalduplicates, 20000u);
}

// When the table cannot grow, the messages it cannot remember are written
// every time they come: copies may stay, nothing is lost.
TEST_F(Duplicates, WithNoMemoryToGrowEveryMessageIsStillWritten) {
  std::string screen;
  testing_support::start_console([&screen](std::string_view row) { screen += row; });
  heap::fail_when([](std::size_t bytes) { return bytes > 4096 * sizeof(digesttype); });
  // The table grows to 64 KiB, three quarters of which it may fill.
  for (int first = 0; first < 8000; first += 400) {
    EXPECT_EQ(flush(numbered(first, 400)).size(), 400u) << first;
  }
  // The first three quarters of the first table are remembered, the rest not.
  EXPECT_EQ(flush(numbered(0, 400)).size(), 0u);
  EXPECT_EQ(flush(numbered(7600, 400)).size(), 400u);
  EXPECT_NE(screen.find("* Not enough memory for more digests"), std::string::npos) << screen;
}

}  // namespace
