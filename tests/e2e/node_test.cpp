// End to end: what a node relies on when cron, a systemd unit or a mailer's
// hook starts Vorn. Packets are taken oldest first whatever order the file
// system lists them in; when more wait than a run takes, the newest wait
// untouched; --dir works in another directory as a run started there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/inbound.h"
#include "tests/support/process.h"
#include "tools/pktwriter.h"

namespace {

using testing_support::capture_to;
using testing_support::contents;
using testing_support::echo;
using testing_support::files;
using testing_support::has;
using testing_support::numbered;
using testing_support::run_in;
using testing_support::run_result;
using testing_support::set_ages;
using testing_support::snapshot;
using testing_support::temp_dir;

constexpr capture_to beside = capture_to::beside_dir;

// Returns the messages' raw bytes sorted, so two packets compare equal whatever order their
// messages are in, while a lost or doubled message still shows.
std::vector<std::string> messages_of(const pkt::parsed_packet& p) {
  std::vector<std::string> out;
  for (const pkt::parsed& m : p.messages) out.push_back(m.bytes);
  std::sort(out.begin(), out.end());
  return out;
}

// Changes only ASCII letters. The sources below have upper-case names and the merged output is
// expected under the lower-case form.
std::string lower(std::string s) {
  for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return s;
}

TEST(OldestFirst, GroupKeepsTheOldestPacketsHeaderAndName) {
  // Three packets of one group, their headers apart in the creation date;
  // every order of their ages, each over fresh copies.
  const std::vector<std::string> names = {"0000000A.PKT", "0000000B.PKT", "0000000C.PKT"};
  // ages[i] is the age rank of names[i], 0 being the oldest. It must start sorted:
  // next_permutation then visits all six orders before it returns false.
  std::vector<int> ages = {0, 1, 2};
  do {
    SCOPED_TRACE(std::to_string(ages[0]) + std::to_string(ages[1]) + std::to_string(ages[2]));
    temp_dir dir;
    std::vector<pktheadertype> headers;
    std::vector<std::string> oldest_first(3);
    for (int i = 0; i < 3; i++) {
      pktheadertype h = pkt::header();
      // Day and minute differ in each header, so comparing header bytes tells which packet's
      // header survived: i = 2 gives day 12, minute 14.
      h.day = static_cast<uint16_t>(10 + i);
      h.minute = static_cast<uint16_t>(7 * i);
      headers.push_back(h);
      ASSERT_TRUE(pkt::write_packet(dir.file(names[i]), h, {echo("A", numbered("m", i))}));
      // Turns ranks into a list of names by age: ages {2, 0, 1} give B, C, A.
      oldest_first[ages[i]] = names[i];
    }
    set_ages(dir.path(), oldest_first);
    // The index of the packet with rank 0, for both names and headers; ages {2, 0, 1} give 1, the
    // B packet.
    const int oldest = static_cast<int>(std::find(ages.begin(), ages.end(), 0) - ages.begin());

    const run_result r = run_in(dir.path(), {.capture = beside});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    const auto after = files(dir.path());
    // Fatal on purpose: the lines below dereference begin(), which an empty map does not allow.
    ASSERT_EQ(after.size(), 1u) << r.output;
    EXPECT_EQ(after.begin()->first, lower(names[oldest]));
    const auto p = pkt::parse_packet(after.begin()->second);
    ASSERT_TRUE(p && p->terminated);
    EXPECT_EQ(std::memcmp(&p->header, &headers[oldest], sizeof p->header), 0);
    EXPECT_EQ(p->messages.size(), 3u);
  } while (std::next_permutation(ages.begin(), ages.end()));
}

TEST(OldestFirst, FullTableTakesTheOldestAndLeavesTheNewestUntouched) {
  // More packets than the table holds (3200), named in another order than
  // their ages.
  constexpr int total = 3300, taken = 3200;
  temp_dir dir;
  std::vector<std::string> names;
  for (int i = 0; i < total; i++) {
    char name[16];
    std::snprintf(name, sizeof name, "%08x.pkt", i);
    names.push_back(name);
    ASSERT_TRUE(
        pkt::write_packet(dir.file(name), pkt::header(), {echo("FIDOTEST", numbered("S", i))}));
  }
  // From here names[i] is the i-th oldest packet and no longer the one numbered i. The fixed seed
  // repeats the same order on each run with the same library.
  std::shuffle(names.begin(), names.end(), std::mt19937(17));
  set_ages(dir.path(), names);
  // Taken once the ages are set and before the run, which replaces names[0] with the output and
  // removes the other merged sources.
  const auto before = snapshot(dir.path());

  const run_result r = run_in(dir.path(), {.capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(has(r.output, "3200 files to process.")) << r.output;

  const auto after = snapshot(dir.path());
  // 3300 - 3200 + 1 = 101 files: the hundred newest packets and the one output.
  ASSERT_EQ(after.size(), static_cast<std::size_t>(total - taken + 1));
  for (int i = taken; i < total; i++) {
    ASSERT_TRUE(after.count(names[i])) << names[i];
    EXPECT_EQ(after.at(names[i]), before.at(names[i])) << names[i];
  }
  ASSERT_TRUE(after.count(names[0])) << "the output is named after the oldest";
  const auto out = pkt::parse_packet(std::get<0>(after.at(names[0])));
  ASSERT_TRUE(out && out->terminated);
  std::vector<std::string> expected;
  // The expected messages come from the earlier snapshot, as the sources are no longer in the
  // directory.
  for (int i = 0; i < taken; i++) {
    const auto p = pkt::parse_packet(std::get<0>(before.at(names[i])));
    ASSERT_TRUE(p);
    for (const std::string& m : messages_of(*p)) expected.push_back(m);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(messages_of(*out), expected);
}

// An inbound of two groups, AREAS.BBS dropping one area, ages fixed.
void make_inbound(const temp_dir& dir) {
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_TRUE(pkt::write_file(dir.file("areas.bbs"), "My areas\r\n/fido/test FIDOTEST\r\n"));
  pktheadertype other = pkt::header();
  // Another origin node is enough to put c.pkt in a group of its own.
  other.orignode = 9;
  ASSERT_TRUE(pkt::write_packet(dir.file("b.pkt"), pkt::header(),
                                {echo("FIDOTEST", "one"), echo("DROPPED", "x")}));
  ASSERT_TRUE(pkt::write_packet(dir.file("a.pkt"), pkt::header(), {echo("FIDOTEST", "two")}));
  ASSERT_TRUE(pkt::write_packet(dir.file("c.pkt"), other, {echo("FIDOTEST", "three")}));
  // b.pkt is made older than a.pkt, so age and name order disagree. Fixed ages also let separate
  // inbounds be compared file by file.
  set_ages(dir.path(), {"areas.bbs", "b.pkt", "a.pkt", "c.pkt"});
}

TEST(Dir, RunFromElsewhereLeavesWhatARunInsideLeaves) {
  temp_dir inside, away, elsewhere;
  make_inbound(inside);
  // This run, started inside its directory, is the reference both spellings of the switch are
  // compared with.
  const run_result here = run_in(inside.path(), {.capture = beside});
  ASSERT_EQ(here.exit_code, 0) << here.output;

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--dir=" + away.path()}, {"-d", away.path()}}) {
    SCOPED_TRACE(args[0]);
    make_inbound(away);
    const run_result r = run_in(elsewhere.path(), {.args = args});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(files(away.path()), files(inside.path()));
    EXPECT_TRUE(files(elsewhere.path()).empty());
    // Clears the first pass's output before the inbound is made again. The directory is recreated
    // under the same path because the argument lists already hold it.
    std::filesystem::remove_all(away.path());
    std::filesystem::create_directory(away.path());
  }
}

TEST(Dir, MissingDirectoryIsNamedEndsWithFiveAndTouchesNothing) {
  temp_dir dir;
  make_inbound(dir);
  const auto before = snapshot(dir.path());
  // Relative, so that the message fits one line of the screen.
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    std::string reason;
  };
  // The last case names a packet that make_inbound wrote, so the path exists but is a file, and
  // the reason differs.
  const Case cases[] = {
      {{"--dir=No Such Inbound"}, "No Such Inbound", "No such file or directory"},
      {{"-d", "No Such Inbound"}, "No Such Inbound", "No such file or directory"},
      {{"/d", "c.pkt"}, "c.pkt", "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const run_result r = run_in(dir.path(), {.args = c.args});
    EXPECT_EQ(r.exit_code, 5) << r.output;
    EXPECT_TRUE(has(r.output, "* Cannot work in " + c.dir + ": " + c.reason + "\n")) << r.output;
    // The run starts in a directory full of mergeable packets, so falling back to the current
    // directory would change this snapshot. One inbound serves all the cases because none may
    // alter it.
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

}  // namespace
