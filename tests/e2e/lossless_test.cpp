// End to end: what used to be thrown away without a trace. Long messages pass
// whole, the filter's drops are counted on screen and, with --keep-filtered,
// kept in a packet of their own, and a long stretch of junk is reported once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/support/inbound.h"
#include "tests/support/process.h"
#include "tools/pktwriter.h"

namespace {

using testing_support::capture_to;
using testing_support::echo;
using testing_support::files;
using testing_support::has;
using testing_support::is_packet_name;
using testing_support::messages_in_packets;
using testing_support::put_packet;
using testing_support::run_in;
using testing_support::run_result;
using testing_support::temp_dir;
using testing_support::upper;

constexpr capture_to beside = capture_to::beside_dir;

// A netmail message of `size` bytes whose text is numbered lines, so that a
// byte moved, lost or doubled anywhere in it changes it.
pkt::message long_message(std::size_t size) {
  pkt::message m;
  m.subject = "Nodelist segment";
  const std::size_t overhead = pkt::message_bytes(m).size() - m.body.size();
  std::string body;
  for (unsigned line = 0; body.size() < size - overhead; line++) {
    body += "Line " + std::to_string(line) + " of a long message.\r";
  }
  body.resize(size - overhead);
  m.body = body;
  return m;
}

// `count` echomail messages of `area`, subjects numbered from `first`.
std::vector<pkt::message> numbered(const std::string& area, int first, int count) {
  std::vector<pkt::message> out;
  for (int i = first; i < first + count; i++) {
    char subject[16];
    std::snprintf(subject, sizeof subject, "S%06d", i);
    out.push_back(echo(area, subject));
  }
  return out;
}

std::vector<pkt::message> operator+(std::vector<pkt::message> a,
                                    const std::vector<pkt::message>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

pktheadertype header_with_password(const char* password) {
  pktheadertype h = pkt::header();
  std::memcpy(h.password, password, std::min<std::size_t>(std::strlen(password), 8));
  return h;
}

std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    n++;
  }
  return n;
}

// The default master buffer is 4 MB: the usable 4 MB less 64 KiB and the
// margin of 64 KiB. Each long message follows 300 KB of short ones, so that
// it does not fit the room left and the buffer is flushed under it.
class LongMessage : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LongMessage, PassesByteForByte) {
  temp_dir dir;
  std::map<std::string, int> sent;
  const pkt::message big = long_message(GetParam());
  ASSERT_EQ(pkt::message_bytes(big).size(), GetParam());
  put_packet(dir.file("00000001.pkt"), pkt::header(),
             numbered("FIDOTEST", 0, 3000) + std::vector<pkt::message>{big} +
                 numbered("FIDOTEST", 3000, 10),
             sent);
  const run_result r = run_in(dir.path(), {.capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(messages_in_packets(dir.path()), sent) << r.output;
  EXPECT_FALSE(has(r.output, "\n* ")) << r.output;
  EXPECT_TRUE(has(r.output, "messages: 3011 in, 3011 out.\n")) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Vorn, LongMessage, ::testing::Values(70 * 1024, 1024 * 1024, 3900 * 1024));

TEST(Vorn, MessageLargerThanTheBufferIsReportedAndTheRestMerged) {
  temp_dir dir;
  std::map<std::string, int> merged;
  const std::vector<pkt::message> before = numbered("FIDOTEST", 0, 20);
  const std::size_t size = 5 * 1024 * 1024;
  const std::string big = pkt::message_bytes(long_message(size));
  std::string packet = pkt::packet_bytes(pkt::header(), before, false) + big;
  const std::vector<pkt::message> after = numbered("FIDOTEST", 20, 20);
  packet += pkt::packet_bytes(pkt::header(), after).substr(pktheadersize);
  ASSERT_TRUE(pkt::write_file(dir.file("00000001.pkt"), packet));
  for (const pkt::message& m : before + after) merged[pkt::message_bytes(m)]++;
  put_packet(dir.file("00000002.pkt"), pkt::header(), numbered("FIDOTEST", 40, 5), merged);
  put_packet(dir.file("00000003.pkt"), header_with_password("OTHER"), numbered("OTHER", 45, 5),
             merged);

  const run_result r = run_in(dir.path(), {.capture = beside});
  const std::size_t offset = pkt::packet_bytes(pkt::header(), before, false).size();
  EXPECT_TRUE(has(r.output, "\n* Message of " + std::to_string(size) + " bytes at offset " +
                                std::to_string(offset) +
                                " is larger than the buffer: not merged\n"))
      << r.output;
  EXPECT_EQ(messages_in_packets(dir.path()), merged);
  // The only copy of the long message stays, in its source kept as .bad.
  EXPECT_EQ(testing_support::contents(dir.file("00000001.bad")), packet);
  EXPECT_TRUE(has(r.output, "* 00000001.pkt kept as 00000001.bad: message of " +
                                std::to_string(size) + " bytes at " + std::to_string(offset) +
                                "\n"))
      << r.output;
}

struct damage_case {
  const char* name;
  std::string packet;              // the damaged packet's bytes
  std::string says;                // what its "* " line says was wrong, and where
  std::vector<pkt::message> good;  // its whole messages
};
void PrintTo(const damage_case& c, std::ostream* os) { *os << c.name; }

damage_case junk_between() {
  const std::vector<pkt::message> good = numbered("FIDOTEST", 0, 2);
  const std::string first = pkt::packet_bytes(pkt::header(), {good[0]}, false);
  return {"JunkBetweenMessages",
          first + "\x01\x07junk" + pkt::message_bytes(good[1]) + std::string(2, '\0'),
          "junk at " + std::to_string(first.size()) + "-" + std::to_string(first.size() + 5), good};
}

damage_case cut_last() {
  const std::vector<pkt::message> good = numbered("FIDOTEST", 0, 2);
  const std::string whole = pkt::packet_bytes(pkt::header(), good, false);
  const std::string cut = pkt::message_bytes(echo("FIDOTEST", "cut off")).substr(0, 50);
  return {"CutLastMessage", whole + cut, "cut message at " + std::to_string(whole.size()), good};
}

// A message whose subject is one byte longer than a tosser takes, between
// two good ones.
damage_case malformed_between() {
  const std::vector<pkt::message> good = numbered("FIDOTEST", 0, 2);
  const std::string first = pkt::packet_bytes(pkt::header(), {good[0]}, false);
  return {"MalformedMessageBetween",
          first + pkt::message_bytes(echo("FIDOTEST", std::string(72, 's'))) +
              pkt::message_bytes(good[1]) + std::string(2, '\0'),
          "malformed message at " + std::to_string(first.size()), good};
}

class DamagedPacket : public ::testing::TestWithParam<damage_case> {};

TEST_P(DamagedPacket, IsKeptAsEvidenceOnceItsGoodMessagesAreMerged) {
  const damage_case& c = GetParam();
  temp_dir dir;
  std::map<std::string, int> merged;
  ASSERT_TRUE(pkt::write_file(dir.file("00000001.pkt"), c.packet));
  for (const pkt::message& m : c.good) merged[pkt::message_bytes(m)]++;
  put_packet(dir.file("00000002.pkt"), pkt::header(), numbered("FIDOTEST", 10, 3), merged);

  // Written a moment ago, a packet cut at its end may still be arriving:
  // the test build's clock, an hour on, makes it one that stopped long ago.
  const run_result r = run_in(
      dir.path(),
      {.program = VORN_CRASHTEST_BINARY, .env = {"VORN_CLOCKAHEAD=3600"}, .capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(has(r.output, "* 00000001.pkt kept as 00000001.bad: " + c.says + "\n")) << r.output;
  EXPECT_EQ(testing_support::contents(dir.file("00000001.bad")), c.packet);
  EXPECT_EQ(messages_in_packets(dir.path()), merged);

  // No later run reads it, renames it or deletes it.
  const run_result again = run_in(dir.path(), {.capture = beside});
  EXPECT_EQ(again.exit_code, 0) << again.output;
  EXPECT_EQ(testing_support::contents(dir.file("00000001.bad")), c.packet);
  EXPECT_EQ(messages_in_packets(dir.path()), merged);
}

INSTANTIATE_TEST_SUITE_P(Vorn, DamagedPacket,
                         ::testing::Values(junk_between(), cut_last(), malformed_between()),
                         [](const auto& info) { return std::string(info.param.name); });

// Malformed messages get a line each, up to twenty a run, over all its
// packets; the rest are counted in one line at the end.
TEST(Vorn, MalformedMessagesAreShownUpToTwentyAndTheRestCounted) {
  temp_dir dir;
  std::map<std::string, int> merged;
  std::string packets[2];
  for (int p = 0; p < 2; p++) {
    const std::vector<pkt::message> good = numbered("FIDOTEST", 100 * p, 2);
    packets[p] = pkt::packet_bytes(pkt::header(), {good[0]}, false);
    for (int i = 0; i < 12 + p; i++) {
      pkt::message bad = echo("FIDOTEST", "S" + std::to_string(i));
      bad.to = std::string(36 + i, 't');
      packets[p] += pkt::message_bytes(bad);
    }
    packets[p] += pkt::message_bytes(good[1]) + std::string(2, '\0');
    for (const pkt::message& m : good) merged[pkt::message_bytes(m)]++;
    ASSERT_TRUE(pkt::write_file(dir.file("0000000" + std::to_string(p + 1) + ".pkt"), packets[p]));
  }

  const run_result r = run_in(dir.path(), {.capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(occurrences(r.output, "\n* Malformed message at "), 20u) << r.output;
  EXPECT_TRUE(has(r.output, "\n* 5 more malformed messages not merged\n")) << r.output;
  EXPECT_EQ(messages_in_packets(dir.path()), merged);
  EXPECT_EQ(testing_support::contents(dir.file("00000001.bad")), packets[0]);
  EXPECT_EQ(testing_support::contents(dir.file("00000002.bad")), packets[1]);
}

// The check comes before the filter: a malformed message of an area that
// is not listed is kept in its source, not among the dropped echomail.
TEST(Vorn, MalformedMessageOfAnUnlistedAreaGoesToNoFltFile) {
  temp_dir dir;
  ASSERT_TRUE(pkt::write_file(dir.file("areas.bbs"), "My areas\r\n/fido/test FIDOTEST\r\n"));
  const std::vector<pkt::message> good = numbered("FIDOTEST", 0, 2);
  const std::string packet = pkt::packet_bytes(pkt::header(), {good[0]}, false) +
                             pkt::message_bytes(echo("BADAREA", std::string(80, 's'))) +
                             pkt::message_bytes(good[1]) + std::string(2, '\0');
  ASSERT_TRUE(pkt::write_file(dir.file("00000001.pkt"), packet));
  std::map<std::string, int> merged;
  for (const pkt::message& m : good) merged[pkt::message_bytes(m)]++;

  const run_result r = run_in(dir.path(), {.args = {"--keep-filtered"}, .capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(messages_in_packets(dir.path()), merged);
  EXPECT_EQ(testing_support::contents(dir.file("00000001.bad")), packet);
  for (const auto& [name, bytes] : files(dir.path())) {
    EXPECT_EQ(upper(name).find(".FLT"), std::string::npos) << name;
  }
  EXPECT_FALSE(has(r.output, "BADAREA")) << r.output;
}

TEST(Vorn, DroppedAreasAreListedMostFirstWithTheirCounts) {
  temp_dir dir;
  ASSERT_TRUE(pkt::write_file(dir.file("areas.bbs"), "My areas\r\n/fido/test FIDOTEST\r\n"));
  std::map<std::string, int> unused;
  pkt::message netmail;
  // Tags in any letter case and with blanks around are one area, shown as
  // first seen; the packets of a group are read in the directory's order, so
  // the other group spells them alike.
  std::vector<pkt::message> a = {
      echo("BadArea", "1"),   echo("FIDOTEST", "2"), netmail,
      echo("THIRD", "3"),     echo("OTHER", "4"),    echo("BADAREA", "5"),
      echo(" badarea ", "6"), echo("Other", "7"),    echo("BADAREA", "8"),
      echo("fidotest", "9")};
  std::vector<pkt::message> c = {echo("BadArea", "10"), echo("OTHER", "11")};
  put_packet(dir.file("00000001.pkt"), pkt::header(), a, unused);
  put_packet(dir.file("00000003.pkt"), header_with_password("OTHER"), c, unused);

  const run_result r = run_in(dir.path(), {.capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  ASSERT_TRUE(has(r.output, "\u25A0 messages: 12 in, 3 out.\n")) << r.output;
  const std::size_t list = r.output.find("* Area ");
  ASSERT_NE(list, std::string::npos) << r.output;
  EXPECT_GT(list, r.output.find("\u25A0 messages: 12 in, 3 out.\n")) << "after the totals";
  EXPECT_EQ(r.output.substr(list, r.output.find("\n\n", list) - list),
            "* Area BadArea not in AREAS.BBS: 5 dropped\n"
            "* Area OTHER not in AREAS.BBS: 3 dropped\n"
            "* Area THIRD not in AREAS.BBS: 1 dropped")
      << r.output;
  EXPECT_EQ(occurrences(r.output, "* Area "), 3u);
}

TEST(Vorn, KeepFilteredKeepsEachDroppedMessageOnceInAPacketNoRunReads) {
  temp_dir dir;
  ASSERT_TRUE(pkt::write_file(dir.file("areas.bbs"), "My areas\r\n/fido/test FIDOTEST\r\n"));
  std::map<std::string, int> passed, dropped;
  const pktheadertype h = pkt::header();
  put_packet(dir.file("00000001.pkt"), h,
             numbered("FIDOTEST", 0, 5) + numbered("BADAREA", 5, 3) + numbered("FIDOTEST", 8, 2),
             passed);
  put_packet(dir.file("00000002.pkt"), h, numbered("other", 10, 4) + numbered("FIDOTEST", 14, 1),
             passed);
  // A group that drops nothing makes no file.
  put_packet(dir.file("00000003.pkt"), header_with_password("CLEAN"), numbered("FIDOTEST", 15, 2),
             passed);
  for (const auto& m : numbered("BADAREA", 5, 3) + numbered("other", 10, 4)) {
    dropped[pkt::message_bytes(m)]++;
    passed.erase(pkt::message_bytes(m));
  }

  const run_result r = run_in(dir.path(), {.args = {"--keep-filtered"}, .capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // One file, of the group that dropped mail, named after its output.
  std::map<std::string, std::string> after = files(dir.path());
  std::string fltname;
  for (const auto& [name, bytes] : after) {
    if (upper(name).find(".FLT") != std::string::npos) {
      EXPECT_TRUE(fltname.empty()) << "a second one: " << name;
      fltname = name;
    }
  }
  ASSERT_TRUE(fltname == "00000001.flt" || fltname == "00000002.flt") << r.output;
  EXPECT_TRUE(has(r.output, "\n\u00B7 Dropped echomail kept in " + fltname + "\n")) << r.output;
  EXPECT_EQ(after.count(fltname.substr(0, 8) + ".pkt"), 1u) << "the group's output";
  const std::string kept = after.at(fltname);
  const auto p = pkt::parse_packet(kept);
  ASSERT_TRUE(p && p->terminated);
  EXPECT_EQ(std::memcmp(&p->header, &h, sizeof h), 0) << "the group's header";
  std::map<std::string, int> got;
  for (const pkt::parsed& m : p->messages) got[m.bytes]++;
  EXPECT_EQ(got, dropped);
  EXPECT_EQ(messages_in_packets(dir.path()), passed);

  // The next run reads the outputs again, never the kept packet.
  const run_result again = run_in(dir.path(), {.args = {"--keep-filtered"}, .capture = beside});
  EXPECT_EQ(again.exit_code, 0) << again.output;
  EXPECT_FALSE(has(again.output, ".flt")) << again.output;
  EXPECT_FALSE(has(again.output, ".FLT")) << again.output;
  after = files(dir.path());
  EXPECT_EQ(after.at(fltname), kept);
  std::size_t flts = 0;
  for (const auto& [name, bytes] : after) flts += upper(name).find(".FLT") != std::string::npos;
  EXPECT_EQ(flts, 1u);
  EXPECT_EQ(messages_in_packets(dir.path()), passed);
}

TEST(Vorn, KeptFilteredMailThatCannotBeWrittenKeepsItsSources) {
  // The dropped messages are large and the merged ones small: only the kept
  // packet meets the file size limit.
  temp_dir dir;
  ASSERT_TRUE(pkt::write_file(dir.file("areas.bbs"), "My areas\r\n/fido/test FIDOTEST\r\n"));
  std::vector<pkt::message> big = numbered("BADAREA", 0, 20);
  for (pkt::message& m : big) m.body = std::string(2000, 'b') + "\r";
  std::map<std::string, int> sent;
  put_packet(dir.file("00000001.pkt"), pkt::header(), numbered("FIDOTEST", 100, 5) + big, sent);
  put_packet(dir.file("00000002.pkt"), pkt::header(), numbered("FIDOTEST", 200, 5), sent);
  const run_result failed = run_in(
      dir.path(), {.args = {"--keep-filtered"}, .capture = beside, .file_size_limit = 20000});
  EXPECT_EQ(failed.exit_code, 3) << failed.output;
  EXPECT_TRUE(has(failed.output, "\n* Write failed: ")) << failed.output;
  for (const auto& [name, bytes] : files(dir.path())) {
    EXPECT_EQ(upper(name).find(".KLL"), std::string::npos) << name;
  }
  // Every message is still in a source; the next run keeps the dropped ones.
  std::map<std::string, int> found = messages_in_packets(dir.path());
  EXPECT_EQ(found, sent) << failed.output;
  const run_result again = run_in(dir.path(), {.args = {"--keep-filtered"}, .capture = beside});
  EXPECT_EQ(again.exit_code, 0) << again.output;
  std::map<std::string, int> kept;
  for (const auto& [name, bytes] : files(dir.path())) {
    if (upper(name).find(".FLT") == std::string::npos) continue;
    const auto p = pkt::parse_packet(bytes);
    if (!p || !p->terminated) continue;  // the one the failed run left
    for (const pkt::parsed& m : p->messages) kept[m.bytes]++;
  }
  for (const pkt::message& m : big) EXPECT_EQ(kept[pkt::message_bytes(m)], 1);
}

TEST(Vorn, WithoutTheSwitchNothingIsKept) {
  temp_dir dir;
  ASSERT_TRUE(pkt::write_file(dir.file("areas.bbs"), "My areas\r\n/fido/test FIDOTEST\r\n"));
  ASSERT_TRUE(pkt::write_packet(dir.file("00000001.pkt"), pkt::header(),
                                numbered("FIDOTEST", 0, 2) + numbered("BADAREA", 2, 2)));
  const run_result r = run_in(dir.path(), {.capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  for (const auto& [name, bytes] : files(dir.path())) {
    EXPECT_TRUE(is_packet_name(name) || upper(name) == "AREAS.BBS") << name;
  }
}

TEST(Vorn, LongJunkStretchShowsOneResynchronisationLine) {
  temp_dir dir;
  const std::vector<pkt::message> good = numbered("FIDOTEST", 0, 2);
  const std::string first = pkt::packet_bytes(pkt::header(), {good[0]}, false);
  const std::string junk(256 * 1024, 'x');
  ASSERT_TRUE(pkt::write_file(dir.file("00000001.pkt"),
                              first + junk + pkt::message_bytes(good[1]) + std::string(2, '\0')));
  const run_result r = run_in(dir.path(), {.capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(occurrences(r.output, "Resynchronizing"), 1u) << r.output;
  EXPECT_TRUE(has(r.output, "\nResynchronizing (grunged pkt?): from " +
                                std::to_string(first.size()) + " to " +
                                std::to_string(first.size() + junk.size() - 1) + "\n"))
      << r.output;
  std::map<std::string, int> expected;
  for (const auto& m : good) expected[pkt::message_bytes(m)] = 1;
  std::map<std::string, int> found = messages_in_packets(dir.path());
  EXPECT_EQ(found, expected);
}

}  // namespace
