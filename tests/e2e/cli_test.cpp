// End to end: the command line as a sysop types it. A misspelt "--" switch
// ends the run before anything is touched; the switches Vorn knows work by
// their whole names; -q keeps the transcript to the lines that need a look.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/inbound.h"
#include "tests/support/process.h"
#include "tests/support/skip.h"
#include "tools/pktwriter.h"

namespace {

using testing_support::directory_lock;

using testing_support::capture_to;
using testing_support::echo;
using testing_support::has;
using testing_support::messages_in_packets;
using testing_support::put_packet;
using testing_support::run_in;
using testing_support::run_result;
using testing_support::snapshot;
using testing_support::temp_dir;

// An inbound with something for every step a run could take: two packets of
// one group with a message in both, echomail AREAS.BBS drops, and what an
// interrupted run left (a .kll and a .new).
std::map<std::string, int> fill_inbound(const temp_dir& dir) {
  std::map<std::string, int> sent;
  EXPECT_TRUE(pkt::write_file(dir.file("areas.bbs"), "My areas\r\n/fido/test FIDOTEST\r\n"));
  const pkt::message twice = echo("FIDOTEST", "twice");
  put_packet(dir.file("00000001.pkt"), pkt::header(), {echo("FIDOTEST", "a"), twice}, sent);
  put_packet(dir.file("00000002.pkt"), pkt::header(), {twice, echo("UNLISTED", "b")}, sent);
  pktheadertype other = pkt::header();
  other.destnode = 7;
  put_packet(dir.file("00000003.kll"), other, {echo("FIDOTEST", "c")}, sent);
  put_packet(dir.file("00000004.new"), other, {echo("FIDOTEST", "d")}, sent);
  testing_support::set_ages(dir.path(),
                            {"00000001.pkt", "00000002.pkt", "00000003.kll", "00000004.new"});
  return sent;
}

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

class UnknownSwitch : public ::testing::TestWithParam<const char*> {};

// The lock is held meanwhile and --wait=0 given: a run that got as far as
// the lock would end with 4, not 2.
TEST_P(UnknownSwitch, EndsTheRunWithTwoAndTouchesNothing) {
  temp_dir dir;
  fill_inbound(dir);
  const auto before = snapshot(dir.path());
  directory_lock lock(dir.path());
  ASSERT_TRUE(lock.taken());
  const run_result r = run_in(dir.path(), {.args = {"--wait=0", GetParam()}});
  EXPECT_EQ(r.exit_code, 2) << r.output;
  EXPECT_TRUE(
      has("\n" + r.output, std::string("\n* Unknown switch ") + GetParam() + ": nothing done"))
      << r.output;
  EXPECT_EQ(snapshot(dir.path()), before) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Vorn, UnknownSwitch,
                         ::testing::Values("--dryrun", "--dry_run", "--keep-filterd", "--dry-runX",
                                           "--dirty", "--dry-run=yes", "--quiet=1", "--"));

// The switches Vorn knows, by their whole names and with their values, run
// in a directory beside the inbound; "@" stands for the inbound's path.
struct known_case {
  std::vector<std::string> args;
  int exit_code;
  bool changes;        // the inbound is merged
  std::string shown;   // a piece of the transcript; "" for none at all
  std::string hidden;  // a piece the transcript must not hold
};
void PrintTo(const known_case& c, std::ostream* os) { *os << joined(c.args); }

class KnownSwitch : public ::testing::TestWithParam<known_case> {};

TEST_P(KnownSwitch, StillWorks) {
  temp_dir dir;
  temp_dir elsewhere;
  const std::map<std::string, int> sent = fill_inbound(dir);
  const auto before = snapshot(dir.path());
  std::vector<std::string> args;
  for (const std::string& a : GetParam().args) {
    const std::size_t at = a.find('@');
    args.push_back(at == std::string::npos ? a : a.substr(0, at) + dir.path());
  }
  const run_result r = run_in(elsewhere.path(), {.args = args});
  EXPECT_EQ(r.exit_code, GetParam().exit_code) << r.output;
  if (GetParam().shown.empty()) {
    EXPECT_EQ(r.output, "");
  } else {
    EXPECT_TRUE(has(r.output, GetParam().shown)) << r.output;
  }
  if (!GetParam().hidden.empty()) {
    EXPECT_FALSE(has(r.output, GetParam().hidden)) << r.output;
  }
  if (GetParam().changes) {
    // Every message once, the copy and the unlisted area's dropped (unless kept).
    std::map<std::string, int> expected;
    for (const auto& [bytes, n] : sent) {
      if (!has(bytes, "AREA:UNLISTED")) expected[bytes] = 1;
    }
    if (has(joined(args), "--keep-duplicates")) {
      expected[pkt::message_bytes(echo("FIDOTEST", "twice"))] = 2;
    }
    EXPECT_EQ(messages_in_packets(dir.path()), expected) << r.output;
  } else {
    EXPECT_EQ(snapshot(dir.path()), before) << r.output;
  }
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

const std::string merged = "\u25A0 messages: 6 in, 4 out.\n";

INSTANTIATE_TEST_SUITE_P(
    Vorn, KnownSwitch,
    ::testing::Values(
        known_case{{"--dir=@"}, 0, true, merged, ""}, known_case{{"--DIR=@"}, 0, true, merged, ""},
        known_case{{"--dir", "@"}, 0, true, merged, ""},
        known_case{{"-d", "@"}, 0, true, merged, ""}, known_case{{"/d", "@"}, 0, true, merged, ""},
        known_case{{"-d=@"}, 0, true, merged, ""},
        known_case{{"--wait=5", "--dir=@"}, 0, true, merged, ""},
        known_case{{"--dir=@", "--keep-filtered"}, 0, true, "\u00B7 Dropped echomail kept in ", ""},
        known_case{{"--dir=@", "--keep-duplicates"},
                   0,
                   true,
                   "\u25A0 messages: 6 in, 5 out.\n",
                   "duplicates: "},
        known_case{{"--dir=@", "--dry-run"}, 0, false, merged, "Renaming"},
        known_case{{"--dir=@", "--Dry-Run"}, 0, false, merged, "Renaming"},
        known_case{{"--dir=@", "--quiet"}, 0, true, "", ""},
        known_case{{"-q", "--dir=@"}, 0, true, "", ""},
        known_case{{"--dir=@", "--help"}, 1, false, "Vorn.Exe Options:", ""},
        known_case{{"--dir=@", "-q", "--help"}, 1, false, " --dry-run ", ""},
        known_case{{"--dir=@", "--version"}, 0, false, "\nvorn ", "Options"}));

// The transcript of a run under -q: its lines, each written whole however
// long (the screen's 80 columns do not cut them).
std::vector<std::string> quiet_lines(const std::string& transcript) {
  std::vector<std::string> out;
  std::istringstream in(transcript);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A packet with junk after each of its first `stretches` messages, a whole
// message and the terminator after the last stretch.
std::string junk_between(int stretches) {
  std::string bytes = pkt::packet_bytes(pkt::header(), {}, false);
  for (int i = 0; i <= stretches; i++) {
    // Appended, not "m" + to_string(i): gcc 12 at -O3 warns of an overlap
    // in that operator+ that cannot happen.
    std::string subject = "m";
    subject += std::to_string(i);
    bytes += pkt::message_bytes(echo("FIDOTEST", subject));
    if (i < stretches) bytes += "junk";
  }
  return bytes + std::string(2, '\0');
}

// An AREAS.BBS that lists one area more than a run takes.
std::string too_many_areas() {
  std::string text = "Title\r\n";
  for (int i = 0; i <= 10000; i++)
    text += "/fido/a" + std::to_string(i) + " A" + std::to_string(i) + "\r\n";
  return text;
}

struct quiet_case {
  const char* name;
  std::vector<std::string> args;             // after -q
  std::map<std::string, std::string> files;  // put in the inbound (or replaced) before the run
  int exit_code;
  std::vector<std::string> fault_lines;  // the beginnings of every line shown, in order
};
void PrintTo(const quiet_case& c, std::ostream* os) { *os << c.name; }

class Quiet : public ::testing::TestWithParam<quiet_case> {};

TEST_P(Quiet, ShowsOnlyTheFaultLines) {
  temp_dir dir;
  fill_inbound(dir);
  for (const auto& [name, bytes] : GetParam().files) {
    ASSERT_TRUE(pkt::write_file(dir.file(name), bytes));
  }
  std::vector<std::string> args = {"-q"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  // Through a pipe: standard output and standard error together.
  const run_result r = run_in(dir.path(), {.args = args});
  EXPECT_EQ(r.exit_code, GetParam().exit_code) << r.output;
  const std::vector<std::string> lines = quiet_lines(r.output);
  ASSERT_EQ(lines.size(), GetParam().fault_lines.size()) << r.output;
  for (std::size_t i = 0; i < lines.size(); i++) {
    EXPECT_EQ(lines[i].rfind(GetParam().fault_lines[i], 0), 0u) << r.output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Vorn, Quiet,
    ::testing::Values(
        quiet_case{"Clean", {}, {}, 0, {}},
        quiet_case{"Damaged",
                   {},
                   {{"00000009.pkt", junk_between(1)}},
                   0,
                   {"* 00000009.pkt kept as 00000009.bad: junk at "}},
        quiet_case{"TooManyAreas",
                   {},
                   {{"areas.bbs", too_many_areas()}},
                   254,
                   {"* Maximum AREAS.BBS limit is 10000 areas."}},
        quiet_case{
            "UnknownSwitch", {"--keep-filterd"}, {}, 2, {"* Unknown switch --keep-filterd"}}),
    [](const ::testing::TestParamInfo<quiet_case>& info) { return std::string(info.param.name); });

// The line that reports much junk runs past the screen's width: it is shown
// whole, as one line, down to the count of what did not fit.
TEST(Quiet, KeepsTheRowsAFaultLineWrapsOnto) {
  temp_dir dir;
  ASSERT_TRUE(pkt::write_file(dir.file("00000009.pkt"), junk_between(40)));
  const run_result r = run_in(dir.path(), {.args = {"--quiet"}});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const std::vector<std::string> lines = quiet_lines(r.output);
  ASSERT_EQ(lines.size(), 1u) << r.output;
  EXPECT_EQ(lines[0].rfind("* 00000009.pkt kept as 00000009.bad: junk at ", 0), 0u) << r.output;
  EXPECT_GT(lines[0].size(), 160u) << r.output;
  EXPECT_TRUE(lines[0].ends_with(" more")) << r.output;
}

// On a terminal too: under -q the screen is not drawn, and a fault line
// comes as a plain line. script(1) gives the run a terminal of 100 x 30.
TEST(Quiet, OnATerminalWritesOnlyTheFaultLines) {
  if (!std::filesystem::exists("/usr/bin/script")) VORN_SKIP("script(1) is not installed");
  temp_dir dir;
  fill_inbound(dir);
  ASSERT_TRUE(pkt::write_file(dir.file("00000009.pkt"), junk_between(1)));
  const auto on_terminal = [&](const std::string& args) {
    return run_in(dir.path(), {.program = "/usr/bin/script",
                               .args = {"-qec",
                                        "stty cols 100 rows 30; exec " +
                                            testing_support::vorn_binary() + " " + args,
                                        "/dev/null"},
                               .env = {"TERM=xterm"}});
  };
  const run_result shown = on_terminal("--dry-run");
  ASSERT_TRUE(has(shown.output, "\x1b[")) << "no terminal: " << shown.output;
  const run_result quiet = on_terminal("-q");
  EXPECT_EQ(quiet.exit_code, 0) << quiet.output;
  EXPECT_EQ(quiet.output.rfind("* 00000009.pkt kept as 00000009.bad: junk at ", 0), 0u)
      << quiet.output;
  EXPECT_EQ(std::count(quiet.output.begin(), quiet.output.end(), '\n'), 1) << quiet.output;
  EXPECT_FALSE(has(quiet.output, "\x1b")) << quiet.output;
}

}  // namespace
