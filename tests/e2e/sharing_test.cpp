// End to end: the inbound shared with other processes, as on a live node.
// A mailer writes packets while a run reads them, cron and a mailer's hook
// start runs that overlap, a shell pipes the transcript into `head`, a file
// size limit is set, and odd files (links, directories, FIFOs) lie about.
// Other processes act at exact steps of a run through the stop points of
// the test build, never after a sleep.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/inbound.h"
#include "tests/support/process.h"
#include "tools/pktwriter.h"

namespace {

namespace fs = std::filesystem;
using testing_support::capture_to;
using testing_support::contents;
using testing_support::echo;
using testing_support::expect_each_once;
using testing_support::files;
using testing_support::has;
using testing_support::messages_in_packets;
using testing_support::numbered;
using testing_support::put_packet;
using testing_support::run_in;
using testing_support::run_result;
using testing_support::temp_dir;

constexpr capture_to beside = capture_to::beside_dir;

using tally = std::map<std::string, int>;

// Names in `dir` that are not packets: what a run must not leave.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : files(dir)) {
    if (!testing_support::is_packet_name(name)) out.push_back(name);
  }
  return out;
}

// Three groups of a few packets each: packets whose headers differ in the
// destination node do not merge.
tally multigroup_inbound(const temp_dir& dir, int groups = 3) {
  tally sent;
  for (int g = 0; g < groups; g++) {
    pktheadertype h = pkt::header();
    h.destnode = static_cast<uint16_t>(10 + g);
    for (int p = 0; p < 3; p++) {
      char name[16];
      std::snprintf(name, sizeof name, "%08x.pkt", g * 16 + p + 1);
      std::vector<pkt::message> ms;
      for (int m = 0; m < 4; m++)
        ms.push_back(
            echo(numbered("AREA", m), numbered("g", g, numbered("p", p, numbered("m", m)))));
      put_packet(dir.file(name), h, ms, sent);
    }
  }
  return sent;
}

TEST(Sharing, AWriterCannotWriteToASourceWhileItIsReadAndLosesNothingAfter) {
  temp_dir dir;
  tally sent;
  put_packet(dir.file("0000000a.pkt"), pkt::header(), {echo("A", "one"), echo("A", "two")}, sent);
  const std::string late = pkt::message_bytes(echo("A", "appended by the mailer"));

  // First stop: the source, renamed .kll before its read, is read. Second:
  // the output is about to be committed, before any source is deleted.
  std::thread writer;
  bool refused = false;
  int stops = 0;
  const run_result r = run_in(
      dir.path(),
      {.program = VORN_CRASHTEST_BINARY,
       .env = {"VORN_STOPPOINT=read:1,fileop/commit:1"},
       .capture = beside,
       .on_stop = [&] {
         if (++stops == 1) {
           const int fd = open(dir.file("0000000a.kll").c_str(), O_RDWR);
           ASSERT_GE(fd, 0);
           refused = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
           // A mailer that waits for the lock, then appends a message in
           // place of the terminator.
           writer = std::thread([fd, late] {
             flock(fd, LOCK_EX);
             const off_t end = lseek(fd, 0, SEEK_END);
             ASSERT_EQ(pwrite(fd, late.data(), late.size(), end - 2),
                       static_cast<ssize_t>(late.size()));
             const char terminator[2] = {0, 0};
             ASSERT_EQ(pwrite(fd, terminator, 2, end - 2 + static_cast<off_t>(late.size())), 2);
             close(fd);
           });
         } else if (stops == 2) {
           writer.join();  // the run closed the source once it was read
         }
       }});
  if (writer.joinable()) writer.join();
  ASSERT_EQ(stops, 2) << r.output;
  EXPECT_TRUE(refused) << "the source was not locked while it was read";
  // What it holds now is in no output: it gets back its packet name, and
  // the exit code says to run again before tossing.
  EXPECT_EQ(r.exit_code, 6) << r.output;
  EXPECT_TRUE(has(r.output, "* 0000000a.kll: changed since it was read; it is 0000000a.pkt again"))
      << r.output;
  ASSERT_TRUE(fs::exists(dir.file("0000000a.pkt")));

  // The next run reads it again beside this run's output: the appended
  // message reaches an output, and the others stay once.
  const run_result again = run_in(dir.path(), {.capture = beside});
  EXPECT_EQ(again.exit_code, 0) << again.output;
  sent[late] = 1;
  expect_each_once(sent, messages_in_packets(dir.path()));
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(Sharing, ACaseTwinCreatedDuringTheRunIsLeftForTheNextRun) {
  temp_dir dir;
  tally sent;
  put_packet(dir.file("ABC.PKT"), pkt::header(), {echo("A", "upper")}, sent);
  tally twin_sent;
  put_packet(dir.file(".twin"), pkt::header(), {echo("A", "lower")}, twin_sent);
  const std::string twin = contents(dir.file(".twin"));
  fs::remove(dir.file(".twin"));

  const run_result r = run_in(
      dir.path(), {.program = VORN_CRASHTEST_BINARY,
                   .env = {"VORN_STOPPOINT=read:1"},
                   .capture = beside,
                   .on_stop = [&] { ASSERT_TRUE(pkt::write_file(dir.file("abc.pkt"), twin)); }});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(contents(dir.file("abc.pkt")), twin) << "the twin was touched";
  EXPECT_FALSE(fs::exists(dir.file("ABC.PKT")));

  const run_result again = run_in(dir.path(), {.capture = beside});
  EXPECT_EQ(again.exit_code, 0) << again.output;
  sent.insert(twin_sent.begin(), twin_sent.end());
  expect_each_once(sent, messages_in_packets(dir.path()));
}

TEST(Sharing, PacketsThatDifferOnlyInCaseAreReadByTheirOwnSpelling) {
  temp_dir dir;
  tally sent;
  pktheadertype other = pkt::header();
  other.destnode = 99;
  put_packet(dir.file("abc.pkt"), pkt::header(), {echo("A", "lower")}, sent);
  put_packet(dir.file("ABC.PKT"), other, {echo("A", "upper")}, sent);
  const run_result r = run_in(dir.path(), {.capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const auto after = files(dir.path());
  ASSERT_EQ(after.size(), 2u) << r.output;
  std::set<uint16_t> dests;
  for (const auto& [name, bytes] : after) {
    const auto p = pkt::parse_packet(bytes);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->messages.size(), 1u);
    dests.insert(p->header.destnode);
    // Each output holds the message of the packet whose header it has.
    EXPECT_EQ(p->messages[0].subject, p->header.destnode == 99 ? "upper" : "lower");
  }
  EXPECT_EQ(dests, (std::set<uint16_t>{pkt::header().destnode, 99}));
}

TEST(Sharing, SymbolicLinksAreNeitherReadNorRenamed) {
  temp_dir dir;
  temp_dir elsewhere;
  tally sent;
  put_packet(dir.file("00000001.pkt"), pkt::header(), {echo("FIDOTEST", "mail")}, sent);
  tally secret;
  put_packet(elsewhere.file("secret"), pkt::header(), {echo("FIDOTEST", "protected")}, secret);
  const std::string protected_bytes = contents(elsewhere.file("secret"));
  fs::create_symlink(elsewhere.file("secret"), dir.file("00000002.pkt"));
  fs::create_symlink(elsewhere.file("secret"), dir.file("00000003.kll"));
  fs::create_symlink(elsewhere.file("secret"), dir.file("00000004.new"));
  // AREAS.BBS may be a link: sysops keep it with their configuration.
  ASSERT_TRUE(pkt::write_file(elsewhere.file("areas"), "Areas\r\n/fido/test FIDOTEST\r\n"));
  fs::create_symlink(elsewhere.file("areas"), dir.file("AREAS.BBS"));

  const run_result r = run_in(dir.path(), {.capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  for (const char* link : {"00000002.pkt", "00000003.kll", "00000004.new", "AREAS.BBS"}) {
    EXPECT_TRUE(fs::is_symlink(dir.file(link))) << link;
    fs::remove(dir.file(link));  // what is left to count is what the run wrote
  }
  EXPECT_EQ(contents(elsewhere.file("secret")), protected_bytes);
  const tally found = messages_in_packets(dir.path());
  EXPECT_EQ(found.count(secret.begin()->first), 0u) << "a linked file was copied into the inbound";
  EXPECT_EQ(found.count(sent.begin()->first), 1u);
  EXPECT_TRUE(has(r.output, "1 files to process")) << r.output;
}

class OddThing : public ::testing::TestWithParam<const char*> {};

// Whatever holds the name the first packet's output would take, the group
// is written under another name and the thing is left as it was.
TEST_P(OddThing, HoldingTheOutputNameCostsOnlyTheName) {
  temp_dir dir;
  tally sent;
  put_packet(dir.file("0000000a.pkt"), pkt::header(), {echo("A", "x"), echo("A", "y")}, sent);
  const std::string kind = GetParam();
  const std::string odd = dir.file("0000000a.new");
  if (kind == "dangling link") fs::create_symlink(dir.file("nowhere"), odd);
  if (kind == "directory") fs::create_directory(odd);
  if (kind == "fifo") {
    ASSERT_EQ(mkfifo(odd.c_str(), 0600), 0);
  }

  const run_result r = run_in(dir.path(), {.capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const auto status = fs::symlink_status(odd).type();
  EXPECT_EQ(status, kind == "dangling link" ? fs::file_type::symlink
                    : kind == "directory"   ? fs::file_type::directory
                                            : fs::file_type::fifo);
  expect_each_once(sent, messages_in_packets(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Sharing, OddThing, ::testing::Values("dangling link", "directory", "fifo"),
                         [](const auto& info) {
                           std::string n = info.param;
                           std::erase(n, ' ');
                           return n;
                         });

TEST(Sharing, ARunStartedDuringAnotherWaitsOrLeavesEverythingAlone) {
  temp_dir dir;
  const tally sent = multigroup_inbound(dir);
  std::map<std::string, std::string> before;
  run_result impatient;
  std::future<run_result> patient;
  const run_result first =
      run_in(dir.path(), {.program = VORN_CRASHTEST_BINARY,
                          .env = {"VORN_STOPPOINT=kll:2"},  // in the middle of the first group
                          .capture = beside,
                          .on_stop = [&] {
                            before = files(dir.path());
                            impatient = run_in(dir.path(), {.args = {"--wait=0"}});
                            EXPECT_EQ(files(dir.path()), before) << "the second run touched a file";
                            patient = std::async(std::launch::async, [&] {
                              return run_in(dir.path(), {.args = {"--wait=120"}});
                            });
                          }});
  ASSERT_TRUE(patient.valid()) << first.output;
  const run_result second = patient.get();

  EXPECT_EQ(first.exit_code, 0) << first.output;
  EXPECT_EQ(impatient.exit_code, 4) << impatient.output;
  EXPECT_TRUE(has(impatient.output, "* Another run of Vorn still works in this directory"))
      << impatient.output;
  EXPECT_EQ(second.exit_code, 0) << second.output;
  expect_each_once(sent, messages_in_packets(dir.path()));
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(Sharing, AReaderOfTheTranscriptThatGoesAwayStopsNothing) {
  temp_dir dir;
  const tally sent = multigroup_inbound(dir, 5);
  // As a sysop types it; bash reports the program's own exit status.
  const run_result r = run_in(dir.path(), {.program = "/bin/bash",
                                           .args = {"-c", "\"$0\" | head -1; exit ${PIPESTATUS[0]}",
                                                    testing_support::vorn_binary()}});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "0 - " + testing_support::vorn_binary() + "\n");
  expect_each_once(sent, messages_in_packets(dir.path()));
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(Sharing, AFileSizeLimitEndsTheRunWithExitThreeAndLosesNothing) {
  temp_dir dir;
  const tally sent = multigroup_inbound(dir);
  // The transcript goes to a pipe, which the limit does not cut.
  const run_result r = run_in(dir.path(), {.file_size_limit = 300});
  EXPECT_EQ(r.signal, 0) << "killed by a signal";
  EXPECT_EQ(r.exit_code, 3) << r.output;
  EXPECT_TRUE(has(r.output, "* Write failed: ")) << r.output;
  EXPECT_TRUE(has(r.output, "File too large")) << r.output;

  const run_result again = run_in(dir.path(), {.capture = beside});
  EXPECT_EQ(again.exit_code, 0) << again.output;
  const tally found = messages_in_packets(dir.path());
  for (const auto& [bytes, n] : sent) EXPECT_GE(found.count(bytes), 1u);
}

struct Refused {
  const char* arg;
  const char* says;
};

class RefusedSwitch : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedSwitch, EndsWithHelpAndTouchesNothing) {
  temp_dir dir;
  tally sent;
  put_packet(dir.file("0000000a.kll"), pkt::header(), {echo("A", "x")}, sent);
  put_packet(dir.file("0000000b.new"), pkt::header(), {echo("A", "y")}, sent);
  const auto before = files(dir.path());
  const run_result r = run_in(dir.path(), {.args = {GetParam().arg}});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_TRUE(has(r.output, GetParam().says)) << r.output;
  EXPECT_EQ(files(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Sharing, RefusedSwitch,
    ::testing::Values(Refused{"/e=kll", "* .KLL is the extension of Vorn's own files"},
                      Refused{"-e=.NEW", "* .NEW is the extension of Vorn's own files"},
                      Refused{"/e:bad", "* .BAD is the extension of Vorn's own files"},
                      Refused{"--wait=soon", "* --wait takes a number of seconds"}));

}  // namespace
