// End to end through a real tosser: Vorn merges an inbound, then crashmail
// tosses what Vorn left into a fresh *.MSG base. Every message Vorn wrote
// must be tossed as it was written, none refused, no packet set aside.
#include "tests/support/tosser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/base/vorn.h"
#include "tests/support/crash_inbound.h"
#include "tests/support/inbound.h"
#include "tests/support/process.h"
#include "tests/support/skip.h"
#include "tools/generate.h"
#include "tools/pktwriter.h"

namespace {

namespace fs = std::filesystem;
using testing_support::contents;
using testing_support::echo;
using testing_support::has;
using testing_support::letter;
using testing_support::letters_in_packets;
using testing_support::run_in;
using testing_support::run_result;
using testing_support::set_ages;
using testing_support::temp_dir;
using testing_support::tossed;

constexpr auto beside = testing_support::capture_to::beside_dir;

#define SKIP_WITHOUT_CRASHMAIL()                                                            \
  if (testing_support::crashmail_program().empty()) {                                       \
    VORN_SKIP("crashmail is not installed: the toss is not tried (make test installs it)"); \
  }

// Vorn's outputs in `dir` tossed: crashmail refuses nothing, sets no packet
// aside and stores exactly the messages Vorn wrote. Returns what it stored.
std::multiset<letter> toss_all(const std::string& dir) {
  temp_dir work;
  const std::multiset<letter> written = letters_in_packets(dir);
  EXPECT_FALSE(written.empty());
  const tossed t = testing_support::toss(dir, work.path());
  EXPECT_EQ(t.bad, 0) << t.output;
  EXPECT_EQ(t.imported, static_cast<long>(written.size())) << t.output;
  EXPECT_TRUE(t.left.empty()) << t.output;
  EXPECT_TRUE(t.stored == written)
      << "crashmail stored " << t.stored.size() << " of " << written.size() << "\n"
      << t.output;
  return t.stored;
}

// `count` echomail messages, subjects and texts numbered from `first`.
std::vector<pkt::message> good_messages(int first, int count) {
  std::vector<pkt::message> out;
  for (int i = first; i < first + count; i++) {
    char subject[24];  // room for any int: gcc checks the format against it
    std::snprintf(subject, sizeof subject, "Good %05d", i);
    pkt::message m = echo("FIDOTEST", subject);
    m.body = "Good message " + std::to_string(i) + ".\r";
    out.push_back(m);
  }
  return out;
}

// One message at a field's limit or just past it. `date` holds the raw 20
// bytes of the date field when not empty.
struct limit_case {
  const char* name = "";
  std::string to = "All", from = "Sysop", subject = "Hello", date = "";
  const char* field = nullptr;  // the field named when it is refused; null: merged
  long length = 0;
  const char* limit = "";  // what the line says the field may be
};
void PrintTo(const limit_case& c, std::ostream* os) { *os << c.name; }

std::string packed(const limit_case& c) {
  pkt::message m = echo("FIDOTEST", c.subject);
  m.to = c.to;
  m.from = c.from;
  m.body = "The one at the limit.\r";
  std::string bytes = pkt::message_bytes(m);
  if (!c.date.empty()) bytes.replace(offsetof(pktmsgtype, datetime), 20, c.date);
  return bytes;
}

const limit_case limit_cases[] = {
    {.name = "ToNameOf35", .to = std::string(35, 't')},
    {.name = "FromNameOf35", .from = std::string(35, 'f')},
    {.name = "SubjectOf71", .subject = std::string(71, 's')},
    {.name = "DateOf19AndItsNul", .date = std::string("01 Jan 86  02:34:56\0", 20)},
    {.name = "ToNameOf36",
     .to = std::string(36, 't'),
     .field = "to-name",
     .length = 36,
     .limit = "at most 35"},
    {.name = "FromNameOf36",
     .from = std::string(36, 'f'),
     .field = "from-name",
     .length = 36,
     .limit = "at most 35"},
    {.name = "SubjectOf72",
     .subject = std::string(72, 's'),
     .field = "subject",
     .length = 72,
     .limit = "at most 71"},
    {.name = "DateWithoutNul",
     .date = std::string("01 Jan 86  02:34:567", 20),
     .field = "date",
     .length = 20,
     .limit = "19 and a NUL"},
    {.name = "DateWithNulBeforeItsEnd",
     .date = std::string("01 Jan 86\0 02:34:56\0", 20),
     .field = "date",
     .length = 9,
     .limit = "19 and a NUL"},
    // Well past the limits, as a sysop met them.
    {.name = "ToNameOf50",
     .to = std::string(50, 't'),
     .field = "to-name",
     .length = 50,
     .limit = "at most 35"},
    {.name = "FromNameOf50",
     .from = std::string(50, 'f'),
     .field = "from-name",
     .length = 50,
     .limit = "at most 35"},
    {.name = "SubjectOf120",
     .subject = std::string(120, 's'),
     .field = "subject",
     .length = 120,
     .limit = "at most 71"},
};

class FieldLimit : public ::testing::TestWithParam<limit_case> {};

// Three packets of one group, ten good messages each, the case's message in
// the middle of the second.
TEST_P(FieldLimit, MergesWhatATosserTakesAndKeepsTheRestAsBad) {
  const limit_case& c = GetParam();
  temp_dir dir;
  const std::vector<pkt::message> good = good_messages(0, 30);
  const auto part = [&](int from) {
    return std::vector<pkt::message>(good.begin() + from, good.begin() + from + 10);
  };
  ASSERT_TRUE(pkt::write_packet(dir.file("00000001.pkt"), pkt::header(), part(0)));
  std::string middle = pkt::packet_bytes(pkt::header(), {}, false);
  for (int i = 10; i < 15; i++) middle += pkt::message_bytes(good[i]);
  const std::size_t offset = middle.size();
  middle += packed(c);
  for (int i = 15; i < 20; i++) middle += pkt::message_bytes(good[i]);
  middle += std::string(2, '\0');
  ASSERT_TRUE(pkt::write_file(dir.file("00000002.pkt"), middle));
  ASSERT_TRUE(pkt::write_packet(dir.file("00000003.pkt"), pkt::header(), part(20)));
  set_ages(dir.path(), {"00000001.pkt", "00000002.pkt", "00000003.pkt"});
  temp_dir raw;
  for (const char* name : {"00000001.pkt", "00000002.pkt", "00000003.pkt"}) {
    fs::copy_file(dir.file(name), raw.file(name));
  }

  const run_result r = run_in(dir.path(), {.capture = beside});
  ASSERT_EQ(r.exit_code, 0) << r.output;

  std::map<std::string, int> merged;
  for (const pkt::message& m : good) merged[pkt::message_bytes(m)]++;
  if (c.field == nullptr) {
    merged[packed(c)]++;
    EXPECT_FALSE(has(r.output, "Malformed")) << r.output;
    EXPECT_FALSE(fs::exists(dir.file("00000002.bad")));
  } else {
    const std::string line = "* Malformed message at " + std::to_string(offset) +
                             " not merged: " + c.field + " of " + std::to_string(c.length) +
                             " bytes (" + c.limit + ")\n";
    EXPECT_TRUE(has(r.output, "\n" + line)) << r.output;
    EXPECT_EQ(contents(dir.file("00000002.bad")), middle);
    EXPECT_TRUE(has(r.output, "* 00000002.pkt kept as 00000002.bad: malformed message at " +
                                  std::to_string(offset) + "\n"))
        << r.output;
  }
  EXPECT_EQ(testing_support::messages_in_packets(dir.path()), merged);
  std::multiset<letter> expected;
  for (const auto& [bytes, count] : merged) expected.insert(testing_support::letter_of(bytes));

  SKIP_WITHOUT_CRASHMAIL();
  // What the tosser stored of Vorn's output: every message merged, each once.
  const std::multiset<letter> from_output = toss_all(dir.path());
  EXPECT_TRUE(from_output == expected)
      << "crashmail stored " << from_output.size() << " of " << expected.size();
  // The same inbound tossed as it came, for comparison: the tosser sets
  // aside the packet with the malformed message, and with it what follows.
  temp_dir work;
  const tossed t = testing_support::toss(raw.path(), work.path());
  const auto good_in = [&](const std::multiset<letter>& stored) {
    long n = 0;
    for (const letter& l : stored) n += static_cast<long>(expected.count(l) > 0);
    return n;
  };
  std::printf(
      "%s: crashmail tossed %ld of the %zu good messages from the inbound as it came, "
      "%ld from Vorn's output\n",
      c.name, good_in(t.stored), expected.size(), good_in(from_output));
}

INSTANTIATE_TEST_SUITE_P(Tosser, FieldLimit, ::testing::ValuesIn(limit_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Tosser, TossesTheOtherMessagesOfALargeGroupWithOneMalformed) {
  SKIP_WITHOUT_CRASHMAIL();
  temp_dir dir;
  const std::vector<pkt::message> good = good_messages(0, 9999);
  for (int p = 0; p < 10; p++) {
    std::vector<pkt::message> part(good.begin() + p * 1000,
                                   good.begin() + std::min(9999, p * 1000 + 1000));
    if (p == 6) {
      pkt::message bad = echo("FIDOTEST", std::string(120, 's'));
      part.insert(part.begin() + 400, bad);
    }
    char name[16];
    std::snprintf(name, sizeof name, "%08d.pkt", p);
    ASSERT_TRUE(pkt::write_packet(dir.file(name), pkt::header(), part));
  }
  const run_result r = run_in(dir.path(), {.capture = beside});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(fs::exists(dir.file("00000006.bad")));
  EXPECT_EQ(toss_all(dir.path()).size(), 9999u);
}

// The inbounds of the other end-to-end tests, tossed after a run.
TEST(Tosser, TossesTheCrashTestInboundWhole) {
  SKIP_WITHOUT_CRASHMAIL();
  temp_dir dir;
  testing_support::the_crash_inbound().copy_to(dir.path());
  // Its cut packets were written a moment ago: the test build's clock, an
  // hour on, takes them for damaged ones instead of packets still arriving.
  const run_result r = run_in(dir.path(), {.program = VORN_CRASHTEST_BINARY,
                                           .env = {"VORN_CLOCKAHEAD=3600"},
                                           .capture = beside});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  toss_all(dir.path());
}

// The crash test's inbound again, its bundles unpacked: crashmail tosses
// what Vorn made of them and of the bare packets, and its base holds
// exactly the messages they carried for the areas AREAS.BBS lists.
TEST(Tosser, TossesTheOutputsOfAnUnpackedInbound) {
  SKIP_WITHOUT_CRASHMAIL();
  const testing_support::crash_inbound& in = testing_support::the_crash_inbound();
  ASSERT_GT(in.bundled_packets, 0);
  temp_dir dir;
  in.copy_to(dir.path());
  const run_result r = run_in(dir.path(), {.program = VORN_CRASHTEST_BINARY,
                                           .args = {"--unpack"},
                                           .env = {"VORN_CLOCKAHEAD=3600"},
                                           .capture = beside});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(testing_support::tally(dir.path(), in).bundles, 0) << r.output;
  std::multiset<letter> sent;
  for (const auto& [packed, times] : in.kept) {
    for (int i = 0; i < times; i++) sent.insert(testing_support::letter_of(packed));
  }
  const std::multiset<letter> stored = toss_all(dir.path());
  EXPECT_TRUE(stored == sent) << "crashmail stored " << stored.size() << " of the " << sent.size()
                              << " messages sent";
  std::printf("crashmail stored %zu messages, %ld of them from %ld packets in %ld bundles\n",
              stored.size(), in.bundled_messages, in.bundled_packets, in.bundles);
}

TEST(Tosser, TossesTheDemoInboundWhole) {
  SKIP_WITHOUT_CRASHMAIL();
  temp_dir dir;
  ASSERT_TRUE(pkt::make_demo(dir.path()));
  const run_result r = run_in(dir.path(), {.capture = beside});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  toss_all(dir.path());
}

// A night's inbound as the benchmarks make it: netmail, dates written
// weekday first, tags in lower case, packets with junk and cut ones.
TEST(Tosser, TossesAGeneratedInboundWhole) {
  SKIP_WITHOUT_CRASHMAIL();
  temp_dir dir;
  gen::report made;
  std::string error;
  ASSERT_TRUE(gen::generate(dir.path(), {.size = gen::setsize::small, .seed = 7, .damage = true},
                            made, error))
      << error;
  // Its cut packets were written a moment ago: the test build's clock, an
  // hour on, takes them for damaged ones instead of packets still arriving.
  const run_result r = run_in(dir.path(), {.program = VORN_CRASHTEST_BINARY,
                                           .env = {"VORN_CLOCKAHEAD=3600"},
                                           .capture = beside});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_FALSE(has(r.output, "Malformed")) << r.output;
  toss_all(dir.path());
}

TEST(Tosser, TossesLongMessagesAndDamagedPackets) {
  SKIP_WITHOUT_CRASHMAIL();
  temp_dir dir;
  std::vector<pkt::message> longs = good_messages(0, 6);
  for (std::size_t i = 0; i < longs.size(); i++) {
    std::string text;
    while (text.size() < 10000 * i)
      text += "A line of a long message, " + std::to_string(i) + ".\r";
    longs[i].body = text;
  }
  ASSERT_TRUE(pkt::write_packet(dir.file("00000001.pkt"), pkt::header(), longs));
  // Junk between two messages, and a message cut by the end of the file.
  const std::vector<pkt::message> more = good_messages(10, 4);
  const std::string first = pkt::packet_bytes(pkt::header(), {more[0]}, false);
  ASSERT_TRUE(
      pkt::write_file(dir.file("00000002.pkt"),
                      first + "\x01\x07junk" + pkt::message_bytes(more[1]) + std::string(2, '\0')));
  ASSERT_TRUE(pkt::write_file(dir.file("00000003.pkt"),
                              pkt::packet_bytes(pkt::header(), {more[2], more[3]}, false) +
                                  pkt::message_bytes(more[0]).substr(0, 50)));
  // Its cut packets were written a moment ago: the test build's clock, an
  // hour on, takes them for damaged ones instead of packets still arriving.
  const run_result r = run_in(dir.path(), {.program = VORN_CRASHTEST_BINARY,
                                           .env = {"VORN_CLOCKAHEAD=3600"},
                                           .capture = beside});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(toss_all(dir.path()).size(), 10u);
}

}  // namespace
