// End to end: --then=COMMAND, the tosser started by the run itself while it
// still holds the inbound's lock, and contrib/vorn-toss, which relies on it.
// The tosser must start only after a run that ended 0, with no moment in
// which another run can take the inbound between that run and the toss.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/inbound.h"
#include "tests/support/process.h"
#include "tools/pktwriter.h"

namespace {

using testing_support::directory_lock;

namespace fs = std::filesystem;
using testing_support::contents;
using testing_support::echo;
using testing_support::expect_each_once;
using testing_support::has;
using testing_support::messages_in_packets;
using testing_support::put_packet;
using testing_support::run_in;
using testing_support::run_result;
using testing_support::set_ages;
using testing_support::temp_dir;

constexpr auto beside = testing_support::capture_to::beside_dir;

void write_script(const std::string& path, const std::string& text) {
  ASSERT_TRUE(pkt::write_file(path, text));
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

// `count` echomail messages whose subjects begin with `tag`.
std::vector<pkt::message> messages(const std::string& tag, int count) {
  std::vector<pkt::message> out;
  for (int i = 0; i < count; i++) out.push_back(echo("FIDOTEST", tag + " " + std::to_string(i)));
  return out;
}

// ---- --then after each end of a run ----------------------------------------

// How a run is made to end, and what --then must do after it. In COMMAND
// "@" stands for a file beside the inbound that the command writes.
struct then_case {
  const char* name;
  std::vector<std::string> args;  // besides --dir and --then
  const char* command;
  bool packet = true;   // the inbound holds a packet to merge
  bool locked = false;  // another process holds the inbound's lock
  int exit_code;        // of the run
  bool ran;             // the command ran
};
void PrintTo(const then_case& c, std::ostream* os) { *os << c.name; }

class Then : public ::testing::TestWithParam<then_case> {};

// The run starts beside the inbound (--dir): the command runs in the
// inbound all the same, and only after a run that ended 0; its exit code is
// then the run's, a signal that ended it counting 128 + its number as in a
// shell.
TEST_P(Then, RunsOnlyAfterZeroInTheInboundAndGivesItsExitCode) {
  const then_case& c = GetParam();
  temp_dir root;
  const std::string inbound = root.file("inb");
  const std::string mark = root.file("ran");
  fs::create_directory(inbound);
  std::map<std::string, int> sent;
  if (c.packet) put_packet(inbound + "/0000000a.pkt", pkt::header(), messages("m", 3), sent);
  std::string command = c.command;
  for (std::size_t at; (at = command.find('@')) != std::string::npos;) {
    command.replace(at, 1, mark);
  }
  std::vector<std::string> args = {"--dir=" + inbound, "--then=" + command};
  args.insert(args.end(), c.args.begin(), c.args.end());
  directory_lock lock(inbound);
  if (c.locked) {
    ASSERT_TRUE(lock.taken());
  }

  const run_result r = run_in(root.path(), {.args = args});
  EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
  EXPECT_EQ(fs::exists(mark), c.ran) << r.output;
  if (c.ran) {
    EXPECT_EQ(contents(mark), inbound + "\n") << r.output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Run, Then,
    ::testing::Values(
        then_case{"Merged", {}, "pwd >@", true, false, 0, true},
        then_case{"NothingToDo", {}, "pwd >@", false, false, 0, true},
        then_case{"Quiet", {"-q"}, "pwd >@", true, false, 0, true},
        then_case{"CommandFails", {}, "pwd >@; exit 7", true, false, 7, true},
        then_case{"CommandKilled", {}, "pwd >@; kill -TERM $$", true, false, 128 + 15, true},
        then_case{"NoShellCommand", {}, "pwd >@; no-such-command-here", true, false, 127, true},
        then_case{"DryRun", {"--dry-run"}, "pwd >@", true, false, 0, false},
        then_case{"Busy", {"--wait=0"}, "pwd >@", true, true, 4, false},
        then_case{"UnknownSwitch", {"--dryrun"}, "pwd >@", true, false, 2, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A run whose source changed after its read ends with 6: the command does
// not run.
TEST(ThenAfterSix, DoesNotRun) {
  temp_dir dir;
  const std::string packet = pkt::packet_bytes(pkt::header(), messages("read", 3));
  ASSERT_TRUE(pkt::write_file(dir.file("0000000a.pkt"), packet));
  const std::string mark = dir.path() + ".ran";
  const run_result r =
      run_in(dir.path(), {.program = VORN_CRASHTEST_BINARY,
                          .args = {"--then=touch " + mark},
                          .env = {"VORN_STOPPOINT=read:1"},
                          .capture = beside,
                          .on_stop = [&] {
                            testing_support::append_message(dir.file("0000000a.kll"), packet.size(),
                                                            echo("FIDOTEST", "late"));
                          }});
  EXPECT_EQ(r.exit_code, 6) << r.output;
  EXPECT_FALSE(fs::exists(mark)) << r.output;
  fs::remove(mark);
}

// While the command runs the run still holds the inbound: a run started
// then gives up at once with 4 and touches nothing. The lock goes with the
// run, not with the command: what the command leaves running in the
// background does not hold the inbound.
TEST(ThenHoldsTheLock, AnotherRunStartedMeanwhileEndsWithFour) {
  temp_dir dir;
  std::map<std::string, int> sent;
  put_packet(dir.file("0000000a.pkt"), pkt::header(), messages("m", 3), sent);
  const std::string code = dir.path() + ".code";
  // Built by appending: GCC 12 at -O3 warns falsely of an overlap on a
  // literal added to a temporary string.
  std::string command = "'";
  command += testing_support::vorn_binary();
  command += "' --wait=0 >/dev/null; echo $? >" + code + "; sleep 5 </dev/null >/dev/null 2>&1 &";
  const run_result r = run_in(dir.path(), {.args = {"-q", "--then=" + command}});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(contents(code), "4\n");
  fs::remove(code);
  // The command's background child still runs; the run is over and the
  // inbound free again.
  directory_lock lock(dir.path());
  EXPECT_TRUE(lock.taken());
  expect_each_once(sent, messages_in_packets(dir.path()));
}

// The run's lines come first, each whole, then what the command writes; -q
// keeps Vorn's own lines away, not the command's.
TEST(ThenOutput, FollowsTheRunsLines) {
  temp_dir dir;
  std::map<std::string, int> sent;
  put_packet(dir.file("0000000a.pkt"), pkt::header(), messages("m", 3), sent);
  const run_result r = run_in(dir.path(), {.args = {"--then=echo tossing now"}});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  ASSERT_GE(r.output.size(), 13u);
  EXPECT_EQ(r.output.substr(r.output.size() - 13), "\ntossing now\n") << r.output;
  EXPECT_TRUE(has(r.output, "messages: 3 in, 3 out")) << r.output;
  put_packet(dir.file("0000000b.pkt"), pkt::header(), messages("n", 2), sent);
  const run_result q = run_in(dir.path(), {.args = {"-q", "--then", "echo tossing now"}});
  EXPECT_EQ(q.exit_code, 0) << q.output;
  EXPECT_EQ(q.output, "tossing now\n");
}

// An empty command is a typing error: the help, and nothing done.
TEST(ThenEmpty, ShowsTheHelp) {
  temp_dir dir;
  std::map<std::string, int> sent;
  put_packet(dir.file("0000000a.pkt"), pkt::header(), messages("m", 3), sent);
  const auto before = testing_support::snapshot(dir.path());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--then="}, std::vector<std::string>{"--then"}}) {
    const run_result r = run_in(dir.path(), {.args = args});
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "--then")) << r.output;
    EXPECT_EQ(testing_support::snapshot(dir.path()), before) << r.output;
  }
}

// ---- contrib/vorn-toss against a run that ends 6 -------------------------------

// The node's timer starts a run the moment the wrapper's own run of Vorn
// has ended (a stand-in `vorn` first on PATH holds the wrapper there until
// the test lets it go). That run merges a packet that changes after its
// read, and ends with 6: "do not toss now". The stand-in tosser moves
// every packet it finds to a tossed/ directory, as a tosser deletes what it
// tossed, and notes each toss. Then the timer's next run and its toss:
// every message must have been tossed exactly once, and no toss may follow
// the run that ended 6 before a run ended 0.
TEST(VornToss, NeverTossesAfterARunThatEndedSix) {
  temp_dir root;
  const std::string inbound = root.file("inb");
  const std::string bin = root.file("bin");
  const std::string tossed = root.file("tossed");
  const std::string log = root.file("toss.log");
  const std::string ended = root.file("vorn-ended");
  const std::string release = root.file("release");
  for (const std::string& d : {inbound, bin, tossed}) fs::create_directory(d);
  write_script(bin + "/vorn",
               "#!/bin/sh\n"
               "'" + testing_support::vorn_binary() + "' \"$@\"\n"
               "status=$?\n"
               "echo $status >'" + ended + "'\n"
               "while [ ! -e '" + release + "' ]; do sleep 0.02; done\n"
               "rm -f '" + release + "'\n"
               "exit $status\n");
  write_script(root.file("tosser"),
               "#!/bin/sh\n"
               "n=$(wc -l <'" + log + "' 2>/dev/null || echo 0)\n"
               "echo toss >>'" + log + "'\n"
               "for f in *.[pP][kK][tT]; do\n"
               "  [ -e \"$f\" ] && mv \"$f\" '" + tossed + "'/\"toss$n-$f\"\n"
               "done\n"
               "exit 0\n");
  const std::vector<std::string> env = {
      "PATH=" + bin + ":" + std::string(std::getenv("PATH")), "VORN_INBOUND=" + inbound,
      "VORN_TOSSER=" + root.file("tosser"), "VORN_ARGS="};
  auto tosses = [&] { return fs::exists(log) ? contents(log).size() / 5 : std::size_t{0}; };

  std::map<std::string, int> sent;
  put_packet(inbound + "/00000001.pkt", pkt::header(), messages("first", 3), sent);
  set_ages(inbound, {"00000001.pkt"});

  // The wrapper, on a thread: the test acts while the stand-in holds it.
  std::atomic<bool> done{false};
  run_result wrapper;
  std::thread t([&] {
    wrapper = run_in(root.path(), {.program = std::string(VORN_SOURCE_DIR) + "/contrib/vorn-toss",
                                   .env = env,
                                   .capture = beside});
    done = true;
  });
  while (!fs::exists(ended) && !done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(ended)) << "the wrapper never ran vorn";
  EXPECT_EQ(contents(ended), "0\n");

  // The timer's run: a packet that arrived meanwhile changes after its read.
  const std::string late = pkt::packet_bytes(pkt::header(), messages("late", 3));
  ASSERT_TRUE(pkt::write_file(inbound + "/0000000b.pkt", late));
  for (const auto& m : messages("late", 3)) sent[pkt::message_bytes(m)]++;
  const pkt::message appended = echo("FIDOTEST", "appended by the mailer");
  sent[pkt::message_bytes(appended)]++;
  std::vector<std::string> order = {"0000000b.pkt"};  // the changing packet read first
  for (const std::string& name : testing_support::listing(inbound)) {
    if (name != "0000000b.pkt") order.push_back(name);
  }
  set_ages(inbound, order);
  const run_result timer = run_in(inbound, {.program = VORN_CRASHTEST_BINARY,
                                            .env = {"VORN_STOPPOINT=read:1"},
                                            .capture = beside,
                                            .on_stop = [&] {
                                              testing_support::append_message(
                                                  inbound + "/0000000b.kll", late.size(), appended);
                                            }});
  EXPECT_EQ(timer.exit_code, 6) << timer.output;
  const std::size_t before_release = tosses();
  ASSERT_TRUE(pkt::write_file(release, ""));
  t.join();
  EXPECT_EQ(wrapper.exit_code, 0) << wrapper.output;
  EXPECT_EQ(tosses(), before_release)
      << "the tosser ran after a run that ended 6, before any run ended 0\n"
      << wrapper.output;

  // The timer's next run through the wrapper merges what is left and tosses.
  fs::remove(ended);
  ASSERT_TRUE(pkt::write_file(release, ""));
  const run_result next = run_in(
      root.path(), {.program = std::string(VORN_SOURCE_DIR) + "/contrib/vorn-toss",
                    .env = env,
                    .capture = beside});
  EXPECT_EQ(next.exit_code, 0) << next.output;
  EXPECT_TRUE(messages_in_packets(inbound).empty()) << next.output;
  expect_each_once(sent, messages_in_packets(tossed));
}

}  // namespace
