// End to end: the built program run as a sysop runs it, in a directory of
// real packet files, and the packets it leaves behind read back. The crash
// tests run the same program built with crash marks that kill it on cue.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/inbound.h"
#include "tests/support/process.h"
#include "tools/pktwriter.h"

namespace {

namespace fs = std::filesystem;
using testing_support::capture_to;
using testing_support::contents;
using testing_support::echo;
using testing_support::files;
using testing_support::has;
using testing_support::is_packet_name;
using testing_support::listing;
using testing_support::message_end;
using testing_support::messages_in_packets;
using testing_support::put_packet;
using testing_support::run_in;
using testing_support::run_result;
using testing_support::temp_dir;
using testing_support::upper;

// The transcript is kept beside the directory, which holds nothing but the
// packets.
constexpr capture_to beside = capture_to::beside_dir;

std::vector<std::string> messages_of(const pkt::parsed_packet& p) {
  std::vector<std::string> out;
  for (const pkt::parsed& m : p.messages) out.push_back(m.bytes);
  return out;
}

std::vector<std::string> bytes_of(const std::vector<pkt::message>& messages) {
  std::vector<std::string> out;
  for (const pkt::message& m : messages) out.push_back(pkt::message_bytes(m));
  return out;
}

// `count` echomail messages of one size, subjects numbered from `first`.
std::vector<pkt::message> numbered(int first, int count) {
  std::vector<pkt::message> out;
  for (int i = first; i < first + count; i++) {
    char subject[16];
    std::snprintf(subject, sizeof subject, "S%06d", i);
    out.push_back(echo("FIDOTEST", subject));
  }
  return out;
}

pktheadertype header_with_password(const char* password) {
  pktheadertype h = pkt::header();
  std::memcpy(h.password, password, std::min<std::size_t>(std::strlen(password), 8));
  return h;
}

TEST(Vorn, MergesOnePacketAloneIntoASortedPacketOfItsName) {
  temp_dir dir;
  const pktheadertype h = pkt::header();
  const std::vector<pkt::message> in = {echo("FIDOTEST", "b"), echo("FIDOTEST", "a"),
                                        echo("FIDOTEST", "c")};
  ASSERT_TRUE(pkt::write_packet(dir.file("0000B001.PKT"), h, in));
  const run_result r = run_in(dir.path(), {.capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;

  const auto after = files(dir.path());
  ASSERT_EQ(after.size(), 1u) << r.output;
  EXPECT_EQ(after.begin()->first, "0000b001.pkt");
  const auto p = pkt::parse_packet(after.begin()->second);
  ASSERT_TRUE(p && p->terminated);
  EXPECT_EQ(std::memcmp(&p->header, &h, sizeof h), 0);
  EXPECT_EQ(messages_of(*p), bytes_of({in[1], in[0], in[2]}));

  EXPECT_TRUE(has(r.output, "Processing 0000B001.PKT.. from 100/1 to 200/2\n")) << r.output;
  EXPECT_TRUE(has(r.output, "Reading 0000B001.PKT\n"));
  EXPECT_TRUE(
      has(r.output, "3 msgs: Sorting.. Writing.. Killing completed sources... Continuing.\n"));
  EXPECT_TRUE(has(r.output, "\u00B7 messages: 3 in, 3 out.\n"));
  EXPECT_TRUE(has(r.output, "Renaming .NEW files to PKT files\n"));
  EXPECT_TRUE(has(r.output, "\u25A0 messages: 3 in, 3 out.\n"));
}

TEST(Vorn, ThreePacketsOfTwoHeadersMakeTwoGroups) {
  temp_dir dir;
  // X and Z, oldest and newest, share a header; Y between them has another.
  const std::vector<std::string> order = {"0000000x.pkt", "0000000y.pkt", "0000000z.pkt"};
  const pktheadertype h1 = header_with_password("ONE");
  const pktheadertype h2 = header_with_password("TWO");
  const std::vector<pkt::message> x = {echo("A", "x1"), echo("C", "x2")};
  const std::vector<pkt::message> y = {echo("A", "y1")};
  const std::vector<pkt::message> z = {echo("B", "z1")};
  ASSERT_TRUE(pkt::write_packet(dir.file(order[0]), h1, x));
  ASSERT_TRUE(pkt::write_packet(dir.file(order[1]), h2, y));
  ASSERT_TRUE(pkt::write_packet(dir.file(order[2]), h1, z));
  testing_support::set_ages(dir.path(), order);

  const run_result r = run_in(dir.path(), {.capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const auto after = files(dir.path());
  ASSERT_EQ(after.size(), 2u) << r.output;
  const auto first = pkt::parse_packet(after.at(order[0]));
  const auto second = pkt::parse_packet(after.at(order[1]));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(messages_of(*first), bytes_of({x[0], z[0], x[1]}));
  EXPECT_EQ(messages_of(*second), bytes_of(y));
  EXPECT_EQ(std::memcmp(&second->header, &h2, sizeof h2), 0);
}

TEST(Vorn, PacketsDifferingOnlyInDateMergeUnderTheFirstHeader) {
  temp_dir dir;
  const std::vector<std::string> order = {"00000002.pkt", "00000001.pkt"};  // oldest first
  pktheadertype first = pkt::header();
  pktheadertype second = pkt::header();
  second.year = 2027;
  second.day = 17;
  second.hour = 23;
  second.second = 59;
  second.baud = 2400;
  ASSERT_TRUE(pkt::write_packet(dir.file(order[0]), first, {echo("A", "2")}));
  ASSERT_TRUE(pkt::write_packet(dir.file(order[1]), second, {echo("A", "1")}));
  testing_support::set_ages(dir.path(), order);

  const run_result r = run_in(dir.path(), {.capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const auto after = files(dir.path());
  ASSERT_EQ(after.size(), 1u) << r.output;
  const auto p = pkt::parse_packet(after.at(order[0]));
  ASSERT_TRUE(p);
  EXPECT_EQ(std::memcmp(&p->header, &first, sizeof first), 0);
  EXPECT_EQ(messages_of(*p), bytes_of({echo("A", "1"), echo("A", "2")}));
}

// A run holds every packet it listed, locked, until it has read it: a
// program that wants one after the scan is refused, and the run reads it.
TEST(Vorn, PacketsListedAreHeldUntilRead) {
  temp_dir dir;
  std::vector<pkt::message> sent;
  for (int i = 0; i < 3; i++) {
    sent.push_back(echo("A", "m" + std::to_string(i)));
    ASSERT_TRUE(pkt::write_packet(dir.file("0000000" + std::to_string(i) + ".pkt"), pkt::header(),
                                  {sent.back()}));
  }
  std::vector<bool> refused;
  const run_result r =
      run_in(dir.path(), {.program = VORN_CRASHTEST_BINARY,
                          .env = {"VORN_STOPPOINT=groups:1"},
                          .capture = beside,
                          .on_stop = [&] {
                            for (int i = 0; i < 3; i++) {
                              const int fd = open(
                                  dir.file("0000000" + std::to_string(i) + ".pkt").c_str(), O_RDONLY);
                              refused.push_back(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 &&
                                                errno == EWOULDBLOCK);
                              if (fd >= 0) close(fd);
                            }
                          }});
  EXPECT_EQ(refused, std::vector<bool>(3, true));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const auto after = files(dir.path());
  ASSERT_EQ(after.size(), 1u) << r.output;
  const auto p = pkt::parse_packet(after.begin()->second);
  ASSERT_TRUE(p);
  EXPECT_EQ(messages_of(*p), bytes_of(sent));
}

// When it may open too few files to hold what it listed, a run opens each
// packet again to read it, and one another program took meanwhile is left.
TEST(Vorn, GroupWhoseFirstPacketIsHeldStartsUnderItsNextMember) {
  temp_dir dir;
  const std::vector<std::string> order = {"00000001.pkt", "00000002.pkt", "00000003.pkt"};
  for (std::size_t i = 0; i < order.size(); i++) {
    ASSERT_TRUE(
        pkt::write_packet(dir.file(order[i]), pkt::header(), {echo("A", "m" + std::to_string(i))}));
  }
  testing_support::set_ages(dir.path(), order);
  const std::string held = contents(dir.file(order[0]));
  // Once the scan is done another program (a mailer still writing it, say)
  // takes hold of the first packet.
  int fd = -1;
  const run_result r = run_in(dir.path(), {.program = VORN_CRASHTEST_BINARY,
                                           .env = {"VORN_STOPPOINT=groups:1"},
                                           .capture = beside,
                                           .open_files_limit = 40,
                                           .on_stop = [&] {
                                             fd = open(dir.file(order[0]).c_str(), O_RDONLY);
                                             ASSERT_EQ(flock(fd, LOCK_EX), 0);
                                           }});
  ASSERT_NE(fd, -1) << "the run never stopped after the scan";
  close(fd);

  EXPECT_EQ(r.exit_code, 0) << r.output;
  const std::string first = upper(order[0]);
  const std::string second = upper(order[1]);
  EXPECT_TRUE(has(r.output, "Processing " + first + "..\n* Could not open " + order[0] + "\n"))
      << r.output;
  EXPECT_TRUE(has(r.output, "Processing " + second + ".. from")) << r.output;
  EXPECT_TRUE(has(r.output, "\n* Can not open " + order[0] + "\n")) << r.output;

  const auto after = files(dir.path());
  ASSERT_EQ(after.size(), 2u) << r.output;
  EXPECT_EQ(after.at(order[0]), held);
  const auto p = pkt::parse_packet(after.at(order[1]));
  ASSERT_TRUE(p);
  EXPECT_EQ(messages_of(*p), bytes_of({echo("A", "m1"), echo("A", "m2")}));
}

TEST(Vorn, GroupWithEveryMessageFilteredLeavesNoFile) {
  temp_dir dir;
  ASSERT_TRUE(pkt::write_file(dir.file("areas.bbs"), "My areas\r\n/fido/test FIDOTEST\r\n"));
  ASSERT_TRUE(pkt::write_packet(dir.file("00000001.pkt"), pkt::header(),
                                {echo("BADAREA", "1"), echo("OTHER", "2")}));
  const run_result r = run_in(dir.path(), {.capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;

  const auto after = files(dir.path());
  ASSERT_EQ(after.size(), 1u) << r.output;
  EXPECT_TRUE(after.count("areas.bbs"));
  EXPECT_TRUE(has(r.output, "Nothing in buffer.. Killing completed sources... Continuing.\n"))
      << r.output;
  EXPECT_TRUE(has(r.output, "\u00B7 messages: 2 in, 0 out.\n"));
}

TEST(Vorn, WritesNetmailFirstThenAreasSubjectsAndDates) {
  temp_dir dir;
  pkt::message netmail;
  netmail.subject = "zzz";
  const std::vector<pkt::message> in = {
      echo("lower", "a"), echo("FIDO", "Re: Apple", "02 Jan 86  00:00:00"),
      echo("FIDO", "apple", "01 Jan 86  00:00:00"), netmail, echo("FIDO", "12:Banana")};
  ASSERT_TRUE(pkt::write_packet(dir.file("00000001.pkt"), pkt::header(), in));
  const run_result r = run_in(dir.path(), {.capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const auto p = pkt::read_packet(dir.file("00000001.pkt"));
  ASSERT_TRUE(p);
  EXPECT_EQ(messages_of(*p), bytes_of({in[3], in[2], in[1], in[4], in[0]}));
}

TEST(Vorn, GroupLargerThanTheIndexIsWrittenAsSortedRuns) {
  temp_dir dir;
  std::vector<pkt::message> in = numbered(0, 4000);
  std::shuffle(in.begin(), in.end(), std::mt19937(7));
  ASSERT_TRUE(pkt::write_packet(dir.file("00000001.pkt"), pkt::header(), in));
  const run_result r = run_in(dir.path(), {.capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  ASSERT_TRUE(has(r.output, "3250 msgs: ")) << r.output;
  ASSERT_TRUE(has(r.output, "750 msgs: "));

  const auto p = pkt::read_packet(dir.file("00000001.pkt"));
  ASSERT_TRUE(p && p->terminated);
  auto expected_first = bytes_of({in.begin(), in.begin() + 3250});
  auto expected_rest = bytes_of({in.begin() + 3250, in.end()});
  // The messages differ first in their subjects, so byte order is the sort's order.
  std::sort(expected_first.begin(), expected_first.end());
  std::sort(expected_rest.begin(), expected_rest.end());
  expected_first.insert(expected_first.end(), expected_rest.begin(), expected_rest.end());
  EXPECT_EQ(messages_of(*p), expected_first);
}

TEST(Vorn, ResynchronisesOverJunkAndDropsATruncatedMessage) {
  temp_dir dir;
  const pktheadertype h = pkt::header();
  const std::vector<pkt::message> good = {echo("A", "3"), echo("A", "1"), echo("A", "2")};
  const std::string junk = "\x05\x06\x07\x08\x09";
  std::string damaged = pkt::packet_bytes(h, {good[0]}, false) + junk +
                        pkt::message_bytes(good[1]) +
                        pkt::message_bytes(echo("A", "lost")).substr(0, 45);
  // A packet whose last fixed part is cut short, without a terminator.
  std::string short_end =
      pkt::packet_bytes(h, {good[2]}, false) + pkt::message_bytes(echo("A", "lost")).substr(0, 20);
  ASSERT_TRUE(pkt::write_file(dir.file("00000001.pkt"), damaged));
  ASSERT_TRUE(pkt::write_file(dir.file("00000002.pkt"), short_end));
  // Both cut at their ends and written a moment ago, as packets still
  // arriving are: the test build's clock, an hour on, makes them old.
  const run_result r = run_in(
      dir.path(),
      {.program = VORN_CRASHTEST_BINARY, .env = {"VORN_CLOCKAHEAD=3600"}, .capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;

  const std::size_t from = pktheadersize + pkt::message_bytes(good[0]).size();
  EXPECT_TRUE(has(r.output, "Resynchronizing (grunged pkt?): from " + std::to_string(from) +
                                " to " + std::to_string(from + 4) + "\n"))
      << r.output;
  EXPECT_EQ(messages_in_packets(dir.path()),
            (std::map<std::string, int>{{pkt::message_bytes(good[0]), 1},
                                        {pkt::message_bytes(good[1]), 1},
                                        {pkt::message_bytes(good[2]), 1}}));
}

TEST(Vorn, LowerCaseInboundGivesLowerCaseOutputsThatASecondRunKeeps) {
  temp_dir dir;
  const std::vector<pkt::message> a = numbered(0, 3), b = numbered(3, 2), c = numbered(5, 4);
  ASSERT_TRUE(pkt::write_packet(dir.file("0a1b2c3d.pkt"), pkt::header(), a));
  ASSERT_TRUE(pkt::write_packet(dir.file("0a1b2c3e.pkt"), pkt::header(), b));
  ASSERT_TRUE(pkt::write_packet(dir.file("0a1b2c3f.pkt"), header_with_password("OTHER"), c));
  std::map<std::string, int> all;
  for (const auto& m : bytes_of(a)) all[m] = 1;
  for (const auto& m : bytes_of(b)) all[m] = 1;
  for (const auto& m : bytes_of(c)) all[m] = 1;

  for (int pass = 1; pass <= 2; pass++) {
    SCOPED_TRACE(pass);
    const run_result r = run_in(dir.path(), {.capture = beside});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    const auto after = files(dir.path());
    EXPECT_EQ(after.size(), 2u);
    for (const auto& [name, bytes] : after) {
      EXPECT_TRUE(is_packet_name(name)) << name;
      std::string lower = name;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(name, lower);
    }
    EXPECT_EQ(messages_in_packets(dir.path()), all);
  }
}

// ---- duplicates -------------------------------------------------------------

// The count of a message in every packet of the directory, for each of `messages`.
std::map<std::string, int> each(const std::vector<pkt::message>& messages, int copies) {
  std::map<std::string, int> out;
  for (const std::string& m : bytes_of(messages)) out[m] = copies;
  return out;
}

// A mailer that repeats a session delivers the same packet again under
// another name.
TEST(Duplicates, SamePacketTwiceUnderTwoNamesGivesOneCopyOfEachMessage) {
  struct mode {
    std::vector<std::string> args;
    int copies;
  };
  for (const mode& m : {mode{{}, 1}, mode{{"--keep-duplicates"}, 2}}) {
    SCOPED_TRACE(m.copies);
    temp_dir dir;
    pkt::message netmail = echo("", "Routing");
    netmail.area.clear();
    const std::vector<pkt::message> in = {echo("FIDOTEST", "b"), echo("FIDOTEST", "a"), netmail};
    const std::string bytes = pkt::packet_bytes(pkt::header(), in);
    ASSERT_TRUE(pkt::write_file(dir.file("0000000a.pkt"), bytes));
    ASSERT_TRUE(pkt::write_file(dir.file("0000000b.pkt"), bytes));
    const run_result r = run_in(dir.path(), {.args = m.args, .capture = beside});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(files(dir.path()).size(), 1u);
    EXPECT_EQ(messages_in_packets(dir.path()), each(in, m.copies));
    const std::string out = std::to_string(3 * m.copies);
    EXPECT_TRUE(has(r.output, "\u00B7 messages: 6 in, " + out + " out.\n")) << r.output;
    EXPECT_TRUE(has(r.output, "\u25A0 messages: 6 in, " + out + " out.\n"));
    // The figure shows only when a duplicate was dropped.
    EXPECT_EQ(has(r.output, "\u00B7 duplicates: 3 dropped.\n"), m.copies == 1);
    EXPECT_EQ(has(r.output, "\u25A0 duplicates: 3 dropped.\n"), m.copies == 1);
    EXPECT_EQ(has(r.output, "duplicates:"), m.copies == 1);
  }
}

// The digests belong to one group's output: another group's output gets
// its own copy.
TEST(Duplicates, SameMessageInTwoGroupsStaysInEachOutput) {
  temp_dir dir;
  const std::vector<pkt::message> in = {echo("FIDOTEST", "a"), echo("FIDOTEST", "b")};
  ASSERT_TRUE(pkt::write_packet(dir.file("0000000a.pkt"), header_with_password("ONE"), in));
  ASSERT_TRUE(pkt::write_packet(dir.file("0000000b.pkt"), header_with_password("TWO"), in));
  ASSERT_TRUE(pkt::write_packet(dir.file("0000000c.pkt"), header_with_password("ONE"), in));
  const run_result r = run_in(dir.path(), {.capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const auto after = files(dir.path());
  ASSERT_EQ(after.size(), 2u) << r.output;
  for (const auto& [name, bytes] : after) {
    const auto p = pkt::parse_packet(bytes);
    ASSERT_TRUE(p && p->terminated) << name;
    EXPECT_EQ(messages_of(*p), bytes_of(in)) << name;
  }
  EXPECT_TRUE(has(r.output, "\u25A0 duplicates: 2 dropped.\n")) << r.output;
}

TEST(Duplicates, MessagesDifferingInOneByteAllStay) {
  temp_dir dir;
  const pkt::message base = echo("FIDOTEST", "Hello", "01 Jan 86  02:34:56");
  std::vector<pkt::message> variants(5, base);
  variants[0].date = "01 Jan 86  02:34:57";
  variants[1].body = "Text of the message,\r";
  variants[2].to = "Alk";
  variants[3].attribute = 1;
  variants[4].orignode = 2;
  std::vector<pkt::message> second = variants;
  second.push_back(base);  // the one copy
  ASSERT_TRUE(pkt::write_packet(dir.file("0000000a.pkt"), pkt::header(), {base}));
  ASSERT_TRUE(pkt::write_packet(dir.file("0000000b.pkt"), pkt::header(), second));
  const run_result r = run_in(dir.path(), {.capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  variants.push_back(base);
  EXPECT_EQ(messages_in_packets(dir.path()), each(variants, 1));
  EXPECT_TRUE(has(r.output, "\u00B7 duplicates: 1 dropped.\n")) << r.output;
}

// Copies met in the same flush, where the bytes are compared, and copies of
// messages that an earlier flush of the group wrote, known by their digests.
TEST(Duplicates, GroupLargerThanTheBufferKeepsOneCopyOfEachOverSeveralFlushes) {
  temp_dir dir;
  std::vector<pkt::message> all;
  for (int i = 0; i < 6000; i++) {
    char subject[16];
    std::snprintf(subject, sizeof subject, "S%06d", i);
    pkt::message m = echo("FIDOTEST", subject);
    m.body = std::string(1400, static_cast<char>('a' + i % 26)) + "\r";
    all.push_back(std::move(m));
  }
  std::vector<pkt::message> first(all.begin(), all.begin() + 4000);
  std::vector<pkt::message> second(all.begin() + 2000, all.end());
  std::vector<pkt::message> third(all.begin(), all.begin() + 1000);
  std::shuffle(second.begin(), second.end(), std::mt19937(5));
  const std::vector<pkt::message> again(second.begin(), second.begin() + 200);
  second.insert(second.end(), again.begin(), again.end());  // twice in one packet
  ASSERT_TRUE(pkt::write_packet(dir.file("0000000a.pkt"), pkt::header(), first));
  ASSERT_TRUE(pkt::write_packet(dir.file("0000000b.pkt"), pkt::header(), second));
  ASSERT_TRUE(pkt::write_packet(dir.file("0000000c.pkt"), pkt::header(), third));
  const run_result r = run_in(dir.path(), {.capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;

  // 6000 different messages of some 1.5 KB in a buffer of 4 MB (a copy takes
  // no room there): several flushes, each ended by the buffer before the
  // index fills.
  std::size_t flushes = 0;
  for (std::size_t at = 0; (at = r.output.find(" msgs: Sorting.. ", at)) != std::string::npos;
       at++) {
    flushes++;
  }
  EXPECT_GE(flushes, 3u) << r.output;
  EXPECT_FALSE(has(r.output, "3250 msgs: "));
  EXPECT_EQ(messages_in_packets(dir.path()), each(all, 1));
  EXPECT_TRUE(has(r.output, "\u00B7 messages: 9200 in, 6000 out.\n")) << r.output;
  EXPECT_TRUE(has(r.output, "\u00B7 duplicates: 3200 dropped.\n"));
}

// What a run killed while writing leaves: its sources as .kll and an output
// cut anywhere in a message. The next run reads both and writes each whole
// message once; the cut one is whole in its source.
TEST(Duplicates, LeftoverOutputCutInAMessageGivesEachMessageOnce) {
  const std::vector<pkt::message> in = {echo("A", "1"), echo("A", "2"), echo("A", "3")};
  const std::string source = pkt::packet_bytes(pkt::header(), in);
  const std::string whole = pkt::packet_bytes(pkt::header(), in, false);
  const std::size_t third = whole.size() - pkt::message_bytes(in[2]).size();
  for (const std::size_t cut : {third, third + 10, third + pktmsgfixedsize + 3, whole.size() - 1}) {
    SCOPED_TRACE(cut);
    temp_dir dir;
    ASSERT_TRUE(pkt::write_file(dir.file("11111111.kll"), source));
    ASSERT_TRUE(pkt::write_file(dir.file("22222222.new"), whole.substr(0, cut)));
    const run_result r = run_in(dir.path(), {.capture = beside});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(files(dir.path()).size(), 1u);
    EXPECT_EQ(messages_in_packets(dir.path()), each(in, 1));
    EXPECT_TRUE(has(r.output, "\u25A0 duplicates: 2 dropped.\n")) << r.output;
  }
}

// ---- no message lost ------------------------------------------------------

// An inbound of two groups, one large enough that its index fills once, so
// that a flush comes in the middle of the group and deletes a source.
struct inbound {
  std::map<std::string, int> messages;

  explicit inbound(const temp_dir& dir) {
    put(dir, "000000a1.pkt", pkt::header(), numbered(0, 2000));
    put(dir, "000000a2.pkt", pkt::header(), numbered(2000, 2000));
    put(dir, "000000a3.pkt", pkt::header(), numbered(4000, 10));
    put(dir, "000000b1.pkt", header_with_password("B"), numbered(5000, 5));
  }

  void put(const temp_dir& dir, const std::string& name, const pktheadertype& h,
           const std::vector<pkt::message>& in) {
    put_packet(dir.file(name), h, in, messages);
  }

  // Every message is in a packet exactly as often as it was sent, and
  // nothing else is; .kll files and .new files with messages are all gone.
  void check_kept(const temp_dir& dir) const {
    const std::map<std::string, int> found = messages_in_packets(dir.path());
    long missing = 0, doubled = 0, unexpected = 0;
    for (const auto& [m, n] : messages) {
      const auto f = found.find(m);
      const int times = f == found.end() ? 0 : f->second;
      missing += std::max(0, n - times);
      doubled += std::max(0, times - n);
    }
    for (const auto& [m, n] : found) unexpected += messages.count(m) == 0 ? n : 0;
    EXPECT_EQ(missing, 0) << "messages lost";
    EXPECT_EQ(doubled, 0) << "messages doubled";
    EXPECT_EQ(unexpected, 0) << "messages that were not sent";
    for (const auto& [name, bytes] : files(dir.path())) {
      EXPECT_TRUE(is_packet_name(name) || bytes.size() <= 60) << name << " left over";
    }
  }
};

struct crash_case {
  std::vector<const char*> points;  // one interrupted run per point, then a normal one
};

class Crash : public ::testing::TestWithParam<crash_case> {};

TEST_P(Crash, NextRunLosesNoMessage) {
  temp_dir dir;
  const inbound in(dir);
  for (const char* point : GetParam().points) {
    const run_result r = run_in(dir.path(), {.program = VORN_CRASHTEST_BINARY,
                                             .env = {std::string("VORN_CRASHPOINT=") + point},
                                             .capture = beside});
    ASSERT_EQ(r.signal, SIGKILL) << point << " was not reached:\n" << r.output;
  }
  const run_result r = run_in(dir.path(), {.capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  in.check_kept(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Vorn, Crash,
    ::testing::Values(crash_case{{"created:1"}},  // the output just created
                      crash_case{{"kll:1"}},      // a source is .kll, nothing flushed
                      crash_case{{"kll:3"}},
                      crash_case{{"write:1000"}},  // in the middle of writing the output
                      crash_case{{"kill:1"}},      // after a flush deleted its first source
                      crash_case{{"flushed:1"}},   // after a flush, group not finished
                      crash_case{{"write:3500"}},  // writing after a source was deleted
                      crash_case{{"flushed:2"}},
                      crash_case{{"created:2"}},           // the second group just begun
                      crash_case{{"renamepass:1"}},        // every output written, none renamed
                      crash_case{{"flushed:1", "kll:1"}},  // interrupted twice
                      crash_case{{"renamepass:1", "write:2000"}}),
    [](const ::testing::TestParamInfo<crash_case>& info) {
      std::string name;  // "flushed1kll1" for {"flushed:1", "kll:1"}
      for (const char* point : info.param.points) {
        for (const char* p = point; *p != '\0'; p++) {
          if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
        }
      }
      return name;
    });

TEST(Vorn, FailedWritesKeepEverySourceAndExitWithThree) {
  const std::size_t size = pkt::message_bytes(numbered(0, 1)[0]).size();
  // Writes fail in the first flush of the large group, or only in its last
  // one, after the first flush deleted a source.
  for (const std::size_t limit : {pktheadersize + 1000 * size, pktheadersize + 3600 * size}) {
    SCOPED_TRACE(limit);
    temp_dir dir;
    const inbound in(dir);
    const run_result failed = run_in(dir.path(), {.capture = beside, .file_size_limit = limit});
    EXPECT_EQ(failed.exit_code, 3) << failed.output;
    EXPECT_TRUE(has(failed.output, "\n* Write failed: ")) << failed.output;
    // Every message is in a source under its packet name, or in an output
    // on disk whose sources were deleted; no .kll is left.
    std::set<std::string> held;
    for (const auto& [name, bytes] : files(dir.path())) {
      EXPECT_EQ(upper(name).find(".KLL"), std::string::npos) << name;
      for (const std::string& m : testing_support::whole_messages(bytes)) held.insert(m);
    }
    std::size_t missing = 0;
    for (const auto& [m, n] : in.messages) missing += held.count(m) == 0;
    EXPECT_EQ(missing, 0u) << failed.output;
    // The next run reads again what the failed one could not write.
    const run_result again = run_in(dir.path(), {.capture = beside});
    EXPECT_EQ(again.exit_code, 0) << again.output;
    in.check_kept(dir);
  }
}

}  // namespace
