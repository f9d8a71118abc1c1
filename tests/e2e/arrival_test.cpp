// End to end: packets that are still arriving, change after their read, or
// cannot be taken while a run has them. Other processes act at exact steps
// of a run through the stop points of the test build, never after a sleep.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/inbound.h"
#include "tests/support/process.h"
#include "tests/support/skip.h"
#include "tools/pktwriter.h"

namespace {

namespace fs = std::filesystem;
using testing_support::capture_to;
using testing_support::contents;
using testing_support::echo;
using testing_support::expect_each_once;
using testing_support::has;
using testing_support::messages_in_packets;
using testing_support::numbered;
using testing_support::put_packet;
using testing_support::run_in;
using testing_support::run_result;
using testing_support::set_ages;
using testing_support::temp_dir;

constexpr capture_to beside = capture_to::beside_dir;

using tally = std::map<std::string, int>;

// `count` echomail messages, subjects `prefix` and a number.
std::vector<pkt::message> messages(const std::string& prefix, int count) {
  std::vector<pkt::message> out;
  for (int i = 0; i < count; i++) out.push_back(echo("FIDOTEST", numbered(prefix, i)));
  return out;
}

tally count_of(const std::vector<pkt::message>& ms) {
  tally t;
  for (const pkt::message& m : ms) t[pkt::message_bytes(m)]++;
  return t;
}

// The messages of the packet files of `dir` but `except`.
tally messages_but(const std::string& dir, const std::string& except) {
  temp_dir others;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name != except) fs::copy_file(entry.path(), others.file(name));
  }
  return messages_in_packets(others.path());
}

// ---- a packet still arriving -------------------------------------------------

struct arriving_case {
  const char* name;
  int count;          // messages the writer means to write
  long cut_from_end;  // bytes of them not yet written (the terminator too)
  int exit_code;      // of the run that finds it cut
  const char* says;   // what that run says of it
};
void PrintTo(const arriving_case& c, std::ostream* os) { *os << c.name; }

class StillArriving : public ::testing::TestWithParam<arriving_case> {};

// A writer that does not lock (as `cp` writes) has written part of a packet
// a moment ago. Beside it a whole packet of the same group holds a copy of
// its first message. The run merges the whole packet, its copy included,
// and leaves the arriving one as it lies; once the writer is done, the next
// run merges every message once.
TEST_P(StillArriving, IsLeftWholeAndTheNextRunMergesEveryMessageOnce) {
  const arriving_case& c = GetParam();
  temp_dir dir;
  const std::vector<pkt::message> coming = messages("coming", c.count);
  const std::string whole = pkt::packet_bytes(pkt::header(), coming);
  const std::string part = whole.substr(0, whole.size() - static_cast<std::size_t>(c.cut_from_end));
  ASSERT_TRUE(pkt::write_file(dir.file("00000001.pkt"), part));
  std::vector<pkt::message> beside_it = messages("beside", 3);
  beside_it.push_back(coming[0]);
  tally sent;
  put_packet(dir.file("00000002.pkt"), pkt::header(), beside_it, sent);
  set_ages(dir.path(), {"00000001.pkt", "00000002.pkt"});  // the arriving one is read first

  const run_result r = run_in(dir.path(), {.capture = beside});
  EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
  EXPECT_TRUE(has(r.output, c.says)) << r.output;
  EXPECT_EQ(contents(dir.file("00000001.pkt")), part) << "the arriving packet was not left whole";
  EXPECT_FALSE(fs::exists(dir.file("00000001.bad")));
  const tally merged = messages_but(dir.path(), "00000001.pkt");
  for (const auto& [bytes, n] : count_of(beside_it)) {
    EXPECT_EQ(merged.count(bytes) ? merged.at(bytes) : 0, 1) << bytes.substr(34, 40);
  }
  for (const auto& [bytes, n] : merged) EXPECT_EQ(n, 1) << bytes.substr(34, 40);

  // The writer finishes.
  ASSERT_TRUE(pkt::write_file(dir.file("00000001.pkt"), whole));
  const run_result again = run_in(dir.path(), {.capture = beside});
  EXPECT_EQ(again.exit_code, 0) << again.output;
  tally all = count_of(coming);
  for (const auto& [bytes, n] : sent) all[bytes] = 1;
  expect_each_once(all, messages_in_packets(dir.path()));
}

constexpr long terminator = 2;

INSTANTIATE_TEST_SUITE_P(
    Arrival, StillArriving,
    ::testing::Values(
        arriving_case{"CutInAMessage", 5, terminator + 40, 0, "): left as 00000001.pkt"},
        arriving_case{"CutInAFixedPart", 5, terminator + 90, 0, "00000001.pkt still arriving"},
        arriving_case{"NoTerminatorYet", 5, terminator, 0, "00000001.pkt still arriving"},
        // More than the index holds: a flush wrote part of it before its
        // cut end was found. It is read again after this run's output.
        arriving_case{"LargerThanAFlush", 3400, terminator + 40, 6,
                      "* 00000001.kll: partly merged, still arriving; it is 00000001.pkt again"}),
    [](const auto& info) { return std::string(info.param.name); });

// The messages of the packets named *.flt in `dir`.
tally filtered_in(const std::string& dir) {
  tally out;
  for (const auto& [name, bytes] : testing_support::files(dir)) {
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".flt") != 0) continue;
    const auto p = pkt::parse_packet(bytes);
    EXPECT_TRUE(p && p->terminated) << name << " is not a whole packet";
    if (!p) continue;
    for (const pkt::parsed& m : p->messages) out[m.bytes]++;
  }
  return out;
}

// With --keep-filtered, the echomail the filter drops from a packet still
// arriving is not kept yet: it is kept once, by the run that takes the
// packet whole.
TEST(Arrival, FilteredEchomailOfAnArrivingPacketIsKeptOnceWhenItHasArrived) {
  temp_dir dir;
  ASSERT_TRUE(pkt::write_file(dir.file("AREAS.BBS"), "My areas\r\n/fido/test FIDOTEST\r\n"));
  std::vector<pkt::message> coming = messages("coming", 2);
  coming.push_back(echo("UNLISTED", "dropped one"));
  coming.push_back(echo("UNLISTED", "dropped two"));
  coming.push_back(echo("FIDOTEST", "the last"));
  const std::string whole = pkt::packet_bytes(pkt::header(), coming);
  const std::string part = whole.substr(0, whole.size() - 20);
  ASSERT_TRUE(pkt::write_file(dir.file("00000001.pkt"), part));
  tally sent;
  put_packet(dir.file("00000002.pkt"), pkt::header(), messages("beside", 2), sent);
  set_ages(dir.path(), {"00000001.pkt", "00000002.pkt"});

  const run_result r = run_in(dir.path(), {.args = {"--keep-filtered"}, .capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(contents(dir.file("00000001.pkt")), part) << r.output;
  EXPECT_TRUE(filtered_in(dir.path()).empty()) << r.output;

  ASSERT_TRUE(pkt::write_file(dir.file("00000001.pkt"), whole));
  const run_result again = run_in(dir.path(), {.args = {"--keep-filtered"}, .capture = beside});
  EXPECT_EQ(again.exit_code, 0) << again.output;
  expect_each_once(count_of({coming[2], coming[3]}), filtered_in(dir.path()));
  for (const pkt::message& m : {coming[0], coming[1], coming[4]}) sent[pkt::message_bytes(m)] = 1;
  expect_each_once(sent, messages_in_packets(dir.path()));
}

TEST(Arrival, ACutPacketThatStoppedChangingLongAgoIsKeptAsDamaged) {
  temp_dir dir;
  const std::vector<pkt::message> good = messages("good", 3);
  const std::string cut = pkt::packet_bytes(pkt::header(), good, false) +
                          pkt::message_bytes(echo("FIDOTEST", "cut off")).substr(0, 50);
  ASSERT_TRUE(pkt::write_file(dir.file("00000001.pkt"), cut));
  const run_result r =
      run_in(dir.path(),
             {.program = VORN_CRASHTEST_BINARY, .env = {"VORN_CLOCKAHEAD=61"}, .capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(contents(dir.file("00000001.bad")), cut) << r.output;
  expect_each_once(count_of(good), messages_in_packets(dir.path()));
}

// ---- a source that changes after its read ---------------------------------

struct changed_case {
  const char* name;
  std::string packet;  // the source as read
};
void PrintTo(const changed_case& c, std::ostream* os) { *os << c.name; }

changed_case clean_source() {
  return {"Clean", pkt::packet_bytes(pkt::header(), messages("read", 3))};
}

// Damaged between its messages, not at its end: it would be kept as .bad.
changed_case damaged_source() {
  const std::vector<pkt::message> ms = messages("read", 3);
  return {"Damaged", pkt::packet_bytes(pkt::header(), {ms[0]}, false) + "\x01\x07junk" +
                         pkt::message_bytes(ms[1]) + pkt::message_bytes(ms[2]) +
                         std::string(2, '\0')};
}

class ChangedAfterRead : public ::testing::TestWithParam<changed_case> {};

// A writer that does not lock appends a message in place of the terminator
// after the run read the source: it is neither deleted nor kept as .bad,
// but gets back its packet name, and the run ends with exit code 6. The
// next run reads it beside this run's output and leaves every message
// exactly once.
TEST_P(ChangedAfterRead, GetsItsNameBackAndTheNextRunLeavesEveryMessageOnce) {
  const changed_case& c = GetParam();
  temp_dir dir;
  ASSERT_TRUE(pkt::write_file(dir.file("0000000a.pkt"), c.packet));
  const pkt::message late = echo("FIDOTEST", "appended by the writer");
  tally all = count_of(messages("read", 3));
  all[pkt::message_bytes(late)] = 1;

  int stops = 0;
  const run_result r = run_in(
      dir.path(), {.program = VORN_CRASHTEST_BINARY,
                   .env = {"VORN_STOPPOINT=read:1"},
                   .capture = beside,
                   .on_stop = [&] {
                     stops++;
                     testing_support::append_message(dir.file("0000000a.kll"), c.packet.size(),
                                                     late);
                   }});
  ASSERT_EQ(stops, 1) << r.output;
  EXPECT_EQ(r.exit_code, 6) << r.output;
  EXPECT_TRUE(has(r.output, "* 0000000a.kll: changed since it was read; it is 0000000a.pkt again"))
      << r.output;
  EXPECT_FALSE(fs::exists(dir.file("0000000a.bad")));
  EXPECT_FALSE(fs::exists(dir.file("0000000a.kll")));

  const run_result again = run_in(dir.path(), {.capture = beside});
  EXPECT_EQ(again.exit_code, 0) << again.output;
  expect_each_once(all, messages_in_packets(dir.path()));
}

// With --keep-filtered, the echomail dropped from a source that changed
// after its read is read again by the next run: the file this run kept it in
// must still say so then, or the next run keeps it a second time.
TEST(Arrival, FilteredEchomailOfASourceChangedAfterItsReadIsKeptOnce) {
  temp_dir dir;
  ASSERT_TRUE(pkt::write_file(dir.file("AREAS.BBS"), "My areas\r\n/fido/test FIDOTEST\r\n"));
  std::vector<pkt::message> read = messages("read", 2);
  const pkt::message dropped = echo("UNLISTED", "dropped");
  read.push_back(dropped);
  const std::string packet = pkt::packet_bytes(pkt::header(), read);
  ASSERT_TRUE(pkt::write_file(dir.file("0000000a.pkt"), packet));

  const run_result r =
      run_in(dir.path(), {.program = VORN_CRASHTEST_BINARY,
                          .args = {"--keep-filtered"},
                          .env = {"VORN_STOPPOINT=read:1"},
                          .capture = beside,
                          .on_stop = [&] {
                            testing_support::append_message(dir.file("0000000a.kll"), packet.size(),
                                                            echo("FIDOTEST", "appended"));
                          }});
  ASSERT_EQ(r.exit_code, 6) << r.output;

  const run_result again = run_in(dir.path(), {.args = {"--keep-filtered"}, .capture = beside});
  EXPECT_EQ(again.exit_code, 0) << again.output;
  expect_each_once(count_of({dropped}), filtered_in(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Arrival, ChangedAfterRead,
                         ::testing::Values(clean_source(), damaged_source()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a source that cannot become .kll ----------------------------------------

struct unrenamable_case {
  const char* name;
  // Between the scan and the reading: what another process does to
  // 00000001.pkt, given the directory and a place outside it.
  std::function<void(const temp_dir& dir, const temp_dir& away)> meanwhile;
  bool other_user;  // the run is not the owner of 00000001.pkt, in a sticky directory
  std::vector<pkt::message> newcomers = {};  // of a packet put in its place
};
void PrintTo(const unrenamable_case& c, std::ostream* os) { *os << c.name; }

class CannotBecomeKll : public ::testing::TestWithParam<unrenamable_case> {};

// 00000001.pkt, the group's first packet, cannot be renamed to .kll: it is
// not read at all, and the group goes on with the others. No message is
// then in two places, here or where the packet went.
TEST_P(CannotBecomeKll, IsNotMergedAndNoMessageIsThereTwice) {
  const unrenamable_case& c = GetParam();
  if (c.other_user && geteuid() != 0) VORN_SKIP("needs root to act as another user");
  if (c.other_user && access("/usr/bin/setpriv", X_OK) != 0) VORN_SKIP("no setpriv");
  temp_dir dir;
  temp_dir away;
  tally sent;
  put_packet(dir.file("00000001.pkt"), pkt::header(), messages("first", 3), sent);
  put_packet(dir.file("00000002.pkt"), pkt::header(), messages("second", 3), sent);
  set_ages(dir.path(), {"00000001.pkt", "00000002.pkt"});

  testing_support::run_options options{.program = VORN_CRASHTEST_BINARY, .capture = beside};
  if (c.meanwhile) {
    options.env = {"VORN_STOPPOINT=groups:1"};
    options.on_stop = [&] { c.meanwhile(dir, away); };
  }
  if (c.other_user) {
    // The inbound is everybody's, sticky; the run is nobody's, and the
    // second packet its own.
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    ASSERT_EQ(chown(dir.file("00000002.pkt").c_str(), 65534, 65534), 0);
    options.args = {"--reuid=65534", "--regid=65534", "--clear-groups",
                    testing_support::vorn_binary()};
    options.program = "/usr/bin/setpriv";
  }
  const run_result r = run_in(dir.path(), options);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(has(r.output, "* 00000001.pkt not merged")) << r.output;

  // Here or where it went: the packet taken away, the one put in its place.
  tally found = messages_in_packets(dir.path());
  for (const auto& [bytes, n] : messages_in_packets(away.path())) found[bytes] += n;
  for (const auto& [bytes, n] : count_of(c.newcomers)) sent[bytes] = n;
  expect_each_once(sent, found);
}

void take_away(const temp_dir& dir, const temp_dir& away) {
  fs::rename(dir.file("00000001.pkt"), away.file("00000001.pkt"));
}

void replace(const temp_dir& dir, const temp_dir& away) {
  take_away(dir, away);
  ASSERT_TRUE(pkt::write_file(dir.file("newcomer"),
                              pkt::packet_bytes(pkt::header(), messages("newcomer", 2))));
  fs::rename(dir.file("newcomer"), dir.file("00000001.pkt"));
}

INSTANTIATE_TEST_SUITE_P(
    Arrival, CannotBecomeKll,
    ::testing::Values(unrenamable_case{"TakenAway", take_away, false},
                      unrenamable_case{"Replaced", replace, false, messages("newcomer", 2)},
                      unrenamable_case{"AnotherUsersInAStickyDirectory", nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
