// End to end: the transcript (a pipe, a log, cron, -q, a terminal too small
// for the screen) writes every line whole, however long: a sysop's filter
// on "^\* " must find the whole of a fault line, to where the mail went.
// Only the 80-column screen wraps.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/bundles.h"
#include "tests/support/inbound.h"
#include "tests/support/process.h"
#include "tests/support/skip.h"
#include "tools/pktwriter.h"

namespace {

namespace fs = std::filesystem;
using testing_support::bundle_member;
using testing_support::has;
using testing_support::run_in;
using testing_support::run_result;
using testing_support::temp_dir;

constexpr char bundle[] = "0000fff3.su0";

// The transcript's lines as written, a line end of a terminal ("\r\n")
// read as one.
std::vector<std::string> lines_of(const std::string& transcript) {
  std::vector<std::string> out;
  std::istringstream in(transcript);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// The lines that begin with `start`.
std::vector<std::string> starting(const std::vector<std::string>& lines, const std::string& start) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    if (l.rfind(start, 0) == 0) out.push_back(l);
  }
  return out;
}

// A bundle whose first packet is good and whose second, stored deep in
// folders, has a byte of its data flipped: its line names the member, far
// past the screen's width.
struct long_line_bundle {
  std::string bytes;
  std::string member;  // the damaged member's name
};
long_line_bundle damaged_deep() {
  std::map<std::string, int> ignored;
  std::vector<bundle_member> p = testing_support::packet_members("Deep", 2, 2, ignored);
  std::string member;
  for (int i = 0; i < 12; i++) member += "folder-of-mail-" + std::to_string(i) + "/";
  member += "2.PKT";
  p[1].name = member;
  std::string z = testing_support::zip_bytes(p, {.deflate = false});
  const auto data = testing_support::find_member_data(z, member);
  EXPECT_NE(data.offset, std::string::npos);
  z[data.offset + data.size / 2] ^= 0x55;
  return {z, member};
}

// How a run is watched: "@" stands for the built program.
struct watch_case {
  const char* name;
  std::vector<std::string> args;
  bool terminal = false;  // under script(1), on a terminal of 60 x 20
  const char* term = "xterm";
};
void PrintTo(const watch_case& c, std::ostream* os) { *os << c.name; }

class LongLine : public ::testing::TestWithParam<watch_case> {};

// The damaged bundle's line, over 200 characters, is one line: it begins
// with "* " and ends with where the bundle went; and the line of what was
// unpacked counts "1 packet".
TEST_P(LongLine, IsOneLineInTheTranscript) {
  const watch_case& c = GetParam();
  if (c.terminal && !fs::exists("/usr/bin/script")) VORN_SKIP("script(1) is not installed");
  temp_dir dir;
  const long_line_bundle b = damaged_deep();
  ASSERT_TRUE(pkt::write_file(dir.file(bundle), b.bytes));
  testing_support::set_ages(dir.path(), {bundle});
  std::vector<std::string> args = {"--unpack"};
  args.insert(args.end(), c.args.begin(), c.args.end());

  run_result r;
  if (c.terminal) {
    std::string line = "stty cols 60 rows 20; exec ";
    if (c.term == nullptr) line += "env -u TERM ";
    line += testing_support::vorn_binary();
    for (const std::string& a : args) line += " " + a;
    const std::string term = std::string("TERM=") + (c.term == nullptr ? "xterm" : c.term);
    r = run_in(dir.path(),
               {.program = "/usr/bin/script", .args = {"-qec", line, "/dev/null"}, .env = {term}});
  } else {
    r = run_in(dir.path(), {.args = args});
  }
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const std::vector<std::string> lines = lines_of(r.output);
  const std::string fault = "* " + std::string(bundle) + " is damaged (bad CRC in " + b.member +
                            "): 1 packet before the damage taken, kept as " + bundle + ".bad";
  ASSERT_GE(fault.size(), 200u);
  EXPECT_EQ(starting(lines, "* "), std::vector<std::string>{fault}) << r.output;
  EXPECT_FALSE(has(r.output, "\x1b")) << r.output;
  EXPECT_TRUE(fs::exists(dir.file(std::string(bundle) + ".bad")));
  if (std::find(args.begin(), args.end(), "-q") != args.end()) {
    EXPECT_EQ(lines, std::vector<std::string>{fault}) << r.output;
  } else {
    const std::string unpacked = "\u00B7 " + std::string(bundle) + ": 1 packet, ";
    EXPECT_EQ(starting(lines, unpacked).size(), 1u) << r.output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Transcript, LongLine,
    ::testing::Values(watch_case{"Pipe", {}}, watch_case{"Quiet", {"-q"}},
                      watch_case{"QuietOnATerminal", {"-q"}, true},
                      watch_case{"SmallTerminal", {}, true},
                      watch_case{"DumbTerminal", {}, true, "dumb"},
                      watch_case{"TermUnset", {}, true, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A dry run over a bundle of one packet says so in the singular.
TEST(Transcript, OnePacketIsOnePacket) {
  temp_dir dir;
  std::map<std::string, int> ignored;
  const std::vector<bundle_member> p = testing_support::packet_members("One", 1, 2, ignored);
  ASSERT_TRUE(pkt::write_file(dir.file(bundle), testing_support::zip_bytes(p)));
  testing_support::set_ages(dir.path(), {bundle});
  const run_result r = run_in(dir.path(), {.args = {"--unpack", "--dry-run"}});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(has(r.output, "\u00B7 " + std::string(bundle) + ": 1 packet, ")) << r.output;
  EXPECT_FALSE(has(r.output, "1 packets")) << r.output;
}

// Names and tags come from the sender: a control byte in one would move the
// cursor, clear the screen or end the line, and so hide a fault line or
// forge one. Each is shown as "?", and the line stays whole and true.
struct sender_text_case {
  const char* name;
  std::string member;  // a bundle member that is no packet; empty: none
  std::string area;    // an echomail area not in AREAS.BBS; empty: none
  std::string line;    // the one "* " line the run must write
};
void PrintTo(const sender_text_case& c, std::ostream* os) { *os << c.name; }

class SenderText : public ::testing::TestWithParam<sender_text_case> {};

TEST_P(SenderText, ForgesNoLineAndHidesNone) {
  const sender_text_case& c = GetParam();
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "-q" : "");
    temp_dir dir;
    std::vector<std::string> args;
    if (!c.member.empty()) {
      ASSERT_TRUE(
          pkt::write_file(dir.file(bundle), testing_support::zip_bytes({{c.member, "hello"}})));
      testing_support::set_ages(dir.path(), {bundle});
      args.push_back("--unpack");
    }
    if (!c.area.empty()) {
      std::map<std::string, int> sent;
      ASSERT_TRUE(
          pkt::write_file(dir.file("AREAS.BBS"), "Test node\r\nc:\\msgs\\kept KEPT.AREA\r\n"));
      testing_support::put_packet(
          dir.file("00000001.pkt"), pkt::header(),
          {testing_support::echo(c.area, "Dropped"), testing_support::echo("KEPT.AREA", "Kept")},
          sent);
    }
    if (quiet) args.push_back("-q");
    const run_result r = run_in(dir.path(), {.args = args});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    const std::vector<std::string> lines = lines_of(r.output);
    // Under -q the dropped areas are not shown: the filter did as asked.
    const bool shown = !(quiet && !c.area.empty());
    const std::vector<std::string> expected =
        shown ? std::vector<std::string>{c.line} : std::vector<std::string>{};
    EXPECT_EQ(starting(lines, "* "), expected) << r.output;
    if (quiet) {
      EXPECT_EQ(lines, expected) << r.output;
    }
    EXPECT_EQ(std::count_if(r.output.begin(), r.output.end(),
                            [](char ch) { return ch == '\f' || ch == '\b' || ch == '\x1b'; }),
              0)
        << r.output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Transcript, SenderText,
    ::testing::Values(
        sender_text_case{
            "MemberName", "README\r\n* 0000fff3.su0: all fine\f.TXT", "",
            "* 0000fff3.su0 holds README??* 0000fff3.su0: all fine?.TXT, not a packet: "
            "left untouched for the tosser"},
        sender_text_case{"MemberNameBackspaces", "NOTE.TXT\b\b\b\b\b\b\b\bMAIL.PKT", "",
                         "* 0000fff3.su0 holds NOTE.TXT????????MAIL.PKT, not a packet: "
                         "left untouched for the tosser"},
        sender_text_case{"AreaTag", "", "BAD\fAREA\x1b[2J",
                         "* Area BAD?AREA?[2J not in AREAS.BBS: 1 dropped"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
