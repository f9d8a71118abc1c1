// End to end: what an interrupted or failing run leaves, and what the next
// run makes of it. Runs of the crash-test build are killed or stopped at a
// chosen mark; after them, and after the normal run that follows, every
// message is in the directory exactly once: the mail in the packets and the
// leftovers, the dropped echomail (--keep-filtered) in the .flt files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/crash_inbound.h"
#include "tests/support/inbound.h"
#include "tests/support/process.h"
#include "tests/support/skip.h"
#include "tools/pktwriter.h"

namespace {

using testing_support::capture_to;
using testing_support::echo;
using testing_support::extension;
using testing_support::files;
using testing_support::has;
using testing_support::numbered;
using testing_support::put_packet;
using testing_support::read_packet_file;
using testing_support::run_in;
using testing_support::run_result;
using testing_support::set_ages;
using testing_support::temp_dir;

constexpr capture_to beside = capture_to::beside_dir;

using counts = std::map<std::string, int>;

// How often each message is found in the files of `dir` whose extension
// `wanted` accepts, whatever their state (whole or cut short).
template <typename Wanted>
counts found_in(const std::string& dir, Wanted wanted) {
  counts found;
  for (const auto& [name, bytes] : files(dir)) {
    if (!wanted(extension(name))) continue;
    for (const std::string& m : read_packet_file(bytes).messages) found[m]++;
  }
  return found;
}

bool mail_file(const std::string& ext) { return ext != "flt" && ext != "flw" && ext != "bbs"; }

// The messages of `sent` missing from `found`, and the extra copies in it.
struct tally {
  long lost = 0, copies = 0, unexpected = 0;
};

tally compare(const counts& sent, const counts& found) {
  tally t;
  for (const auto& [m, n] : sent) {
    const auto it = found.find(m);
    const int seen = it == found.end() ? 0 : it->second;
    if (seen < n) t.lost += n - seen;
    if (seen > n) t.copies += seen - n;
  }
  for (const auto& [m, n] : found) t.unexpected += sent.count(m) == 0 ? n : 0;
  return t;
}

void expect_once(const counts& sent, const counts& found, const std::string& what) {
  const tally t = compare(sent, found);
  EXPECT_EQ(t.lost, 0) << what << ": messages lost";
  EXPECT_EQ(t.copies, 0) << what << ": copies";
  EXPECT_EQ(t.unexpected, 0) << what << ": messages that do not belong";
}

std::vector<std::string> names_with(const std::string& dir, const std::string& ext) {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : files(dir)) {
    if (extension(name) == ext) out.push_back(name);
  }
  return out;
}

// Runs the crash-test build killed at `point`; false when it was not reached.
bool killed_at(const temp_dir& dir, const std::string& point,
               const std::vector<std::string>& args = {}) {
  const run_result r = run_in(dir.path(), {.program = VORN_CRASHTEST_BINARY,
                                           .args = args,
                                           .env = {"VORN_CRASHPOINT=" + point},
                                           .capture = beside});
  EXPECT_EQ(r.signal, SIGKILL) << point << " was not reached:\n" << r.output;
  return r.signal == SIGKILL;
}

// ---- leftovers beyond the table's room ---------------------------------------

struct capcase {
  const char* name;
  long packets;       // one message each, one group
  const char* point;  // where the first run is killed
};

void PrintTo(const capcase& c, std::ostream* os) { *os << c.name; }

class LeftoversPastTheCap : public ::testing::TestWithParam<capcase> {};

// A run takes 3,200 packets; one killed after its group's output was synced
// leaves that many .kll, with their old times, and the newest file, the
// .new. The next run reads all of them, whatever the cap.
TEST_P(LeftoversPastTheCap, NextRunTakesEveryLeftoverAndKeepsEachMessageOnce) {
  const capcase& c = GetParam();
  temp_dir dir;
  counts sent;
  std::vector<std::string> order;
  for (long i = 0; i < c.packets; i++) {
    order.push_back(numbered("p", 1000000 + i, ".pkt"));
    put_packet(dir.file(order.back()), pkt::header(), {echo("FIDOTEST", numbered("m", i))}, sent);
  }
  set_ages(dir.path(), order);
  ASSERT_TRUE(killed_at(dir, c.point));
  ASSERT_FALSE(names_with(dir.path(), "new").empty());

  const run_result r = run_in(dir.path(), {.capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(names_with(dir.path(), "kll").empty());
  EXPECT_TRUE(names_with(dir.path(), "new").empty());
  expect_once(sent, found_in(dir.path(), mail_file), "after the run");

  const run_result again = run_in(dir.path(), {.capture = beside});
  EXPECT_EQ(again.exit_code, 0) << again.output;
  expect_once(sent, found_in(dir.path(), mail_file), "after the next run");
  EXPECT_EQ(files(dir.path()).size(), 1u) << "one output";
}

INSTANTIATE_TEST_SUITE_P(Vorn, LeftoversPastTheCap,
                         ::testing::Values(
                             // 3,199 .kll and the .new: the leftovers fill the table, the 50
                             // packets the first run left wait for the next.
                             capcase{"KilledAfterTheFirstDeletion", 3250, "kill:1"},
                             // 3,200 .kll and the .new: the table grows past its room for them.
                             capcase{"KilledBeforeAnyDeletion", 3200, "fileop/commit:1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- empty outputs left by a kill ----------------------------------------------

struct emptycase {
  const char* name;
  const char* point;
  long emptysize;  // the size of the .new the kill leaves
};

void PrintTo(const emptycase& c, std::ostream* os) { *os << c.name; }

class EmptyOutputLeft : public ::testing::TestWithParam<emptycase> {};

// The first group's echomail is all of an area AREAS.BBS does not list, so
// that its output holds a header alone when its flush has written; the
// second group's passes.
TEST_P(EmptyOutputLeft, IsDeletedByTheNextRun) {
  const emptycase& c = GetParam();
  temp_dir dir;
  ASSERT_TRUE(pkt::write_file(dir.file("areas.bbs"), "Areas\r\n/fido/test FIDOTEST\r\n"));
  counts kept, dropped;
  pktheadertype other = pkt::header();
  other.orignode = 7;
  put_packet(dir.file("00000001.pkt"), pkt::header(),
             {echo("ELSEWHERE", "a"), echo("ELSEWHERE", "b")}, dropped);
  put_packet(dir.file("00000002.pkt"), other, {echo("FIDOTEST", "c"), echo("FIDOTEST", "d")}, kept);
  set_ages(dir.path(), {"00000001.pkt", "00000002.pkt"});
  ASSERT_TRUE(killed_at(dir, c.point));
  const std::vector<std::string> left = names_with(dir.path(), "new");
  ASSERT_EQ(left.size(), 1u);
  ASSERT_EQ(static_cast<long>(files(dir.path()).at(left[0]).size()), c.emptysize);

  const run_result r = run_in(dir.path(), {.capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(has(r.output, left[0] + " left empty by an interrupted run, deleted")) << r.output;
  for (const auto& [name, bytes] : files(dir.path())) {
    EXPECT_TRUE(extension(name) == "pkt" || extension(name) == "bbs") << name << " left over";
  }
  expect_once(kept, found_in(dir.path(), mail_file), "after the run");
}

INSTANTIATE_TEST_SUITE_P(Vorn, EmptyOutputLeft,
                         ::testing::Values(emptycase{"JustCreated", "created:1", 0},
                                           emptycase{"FirstSourceRead", "kll:1", 0},
                                           emptycase{"HeaderAlone", "fileop/writeback:1", 58},
                                           emptycase{"HeaderAndTerminator", "fileop/writeback:2",
                                                     60}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a deletion that fails -----------------------------------------------------

// Sets or clears the immutable flag of a file (chattr +i): not even root
// can delete or rename it then. False when the file system has no such flag.
bool set_immutable(const std::string& path, bool on) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

struct deletioncase {
  const char* name;
  bool writefails;  // the second group's output cannot be written
};

void PrintTo(const deletioncase& c, std::ostream* os) { *os << c.name; }

class FailedDeletion : public ::testing::TestWithParam<deletioncase> {};

// Group A (two small packets) is read first; once group B's output is
// created, a source of A can be neither deleted nor renamed, until its
// deletion, after A's output is synced, has failed. Then B's output is
// written, or fails.
TEST_P(FailedDeletion, IsReportedAndNoSourceOfASyncedOutputBecomesAPacketAgain) {
  const deletioncase& c = GetParam();
  temp_dir dir;
  {
    const std::string probe = dir.file("probe");
    ASSERT_TRUE(pkt::write_file(probe, "x"));
    const bool can = set_immutable(probe, true);
    set_immutable(probe, false);
    if (!can) VORN_SKIP("no immutable flag on this file system");
    unlink(probe.c_str());
  }
  counts sent;
  pktheadertype b = pkt::header();
  b.orignode = 7;
  std::vector<std::string> order = {"0000000a.pkt", "0000000b.pkt"};
  put_packet(dir.file(order[0]), pkt::header(), {echo("FIDOTEST", "a1"), echo("FIDOTEST", "a2")},
             sent);
  put_packet(dir.file(order[1]), pkt::header(), {echo("FIDOTEST", "a3")}, sent);
  for (int i = 0; i < 40; i++) {
    order.push_back(numbered("000001", 10 + i, ".pkt"));
    std::vector<pkt::message> ms;
    for (int j = 0; j < 20; j++) ms.push_back(echo("FIDOTEST", numbered("b", i * 100 + j)));
    put_packet(dir.file(order.back()), b, ms, sent);
  }
  set_ages(dir.path(), order);

  std::string stuck;
  int stops = 0;
  const run_result r = run_in(dir.path(), {.program = VORN_CRASHTEST_BINARY,
                                           .env = {"VORN_STOPPOINT=created:2,fileop/unlink:1"},
                                           .capture = beside,
                                           // A's output fits, B's (some 8 KiB more) does not.
                                           .file_size_limit = c.writefails ? 4096u : 0u,
                                           .on_stop = [&] {
                                             if (++stops == 1) {
                                               const std::vector<std::string> klls =
                                                   names_with(dir.path(), "kll");
                                               ASSERT_FALSE(klls.empty());
                                               stuck = klls.front();  // the first to be deleted
                                               ASSERT_TRUE(set_immutable(dir.file(stuck), true));
                                             } else if (!stuck.empty()) {
                                               set_immutable(dir.file(stuck), false);
                                             }
                                           }});
  if (!stuck.empty()) set_immutable(dir.file(stuck), false);
  ASSERT_EQ(stops, 2) << r.output;
  EXPECT_EQ(r.exit_code, c.writefails ? 3 : 0) << r.output;
  EXPECT_TRUE(has(r.output, "* Could not delete " + stuck + ": ")) << r.output;
  // A's output is durable: its source never comes back as a packet beside
  // it, but goes once it can. B's sources, when B failed, are packets again.
  EXPECT_TRUE(names_with(dir.path(), "kll").empty()) << r.output;
  expect_once(sent, found_in(dir.path(), mail_file), "after the run");

  const run_result again = run_in(dir.path(), {.capture = beside});
  EXPECT_EQ(again.exit_code, 0) << again.output;
  expect_once(sent, found_in(dir.path(), mail_file), "after the next run");
}

INSTANTIATE_TEST_SUITE_P(Vorn, FailedDeletion,
                         ::testing::Values(deletioncase{"ThenTheRunEnds", false},
                                           deletioncase{"ThenAWriteFails", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- dropped echomail after a kill or a failed write ---------------------------

struct filteredcase {
  const char* name;
  const char* point;     // where the first run is killed; null: it runs to its end
  long file_size_limit;  // when not 0, writes beyond it fail
};

void PrintTo(const filteredcase& c, std::ostream* os) { *os << c.name; }

class KeepFilteredInterrupted : public ::testing::TestWithParam<filteredcase> {};

// One group of packets with echomail of a listed and of an unlisted area.
// The dropped echomail is synced before any source goes; a kill or a failed
// write leaves the sources for the next run, which must not keep their
// dropped messages a second time.
TEST_P(KeepFilteredInterrupted, EveryDroppedMessageEndsInExactlyOneFlt) {
  const filteredcase& c = GetParam();
  temp_dir dir;
  ASSERT_TRUE(pkt::write_file(dir.file("areas.bbs"), "Areas\r\n/fido/test FIDOTEST\r\n"));
  counts kept, dropped;
  std::vector<std::string> order;
  for (int i = 0; i < 6; i++) {
    order.push_back(numbered("0000010", i, ".pkt"));
    std::vector<pkt::message> ms;
    counts* to[2] = {&kept, &dropped};
    std::vector<pkt::message> parts[2];
    for (int j = 0; j < 30; j++) parts[0].push_back(echo("FIDOTEST", numbered("k", i * 100 + j)));
    for (int j = 0; j < 3; j++) parts[1].push_back(echo("BADAREA", numbered("d", i * 100 + j)));
    for (int k = 0; k < 2; k++) {
      for (const pkt::message& m : parts[k]) {
        (*to[k])[pkt::message_bytes(m)]++;
        ms.push_back(m);
      }
    }
    ASSERT_TRUE(pkt::write_packet(dir.file(order.back()), pkt::header(), ms));
  }
  set_ages(dir.path(), order);
  const std::vector<std::string> args = {"--keep-filtered"};
  const auto flt = [](const std::string& e) { return e == "flt"; };
  const auto waiting = [](const std::string& e) { return e == "flt" || e == "flw"; };

  if (c.point != nullptr) {
    ASSERT_TRUE(killed_at(dir, c.point, args));
  } else {
    const run_result failed =
        run_in(dir.path(), {.args = args,
                            .capture = beside,
                            .file_size_limit = static_cast<std::uint64_t>(c.file_size_limit)});
    EXPECT_EQ(failed.exit_code, 3) << failed.output;
    // The sources are packets again, with their dropped mail.
    const tally t = compare(kept, found_in(dir.path(), mail_file));
    EXPECT_EQ(t.lost, 0) << failed.output;
    EXPECT_EQ(t.copies, 0) << failed.output;
  }
  // What the first run kept of the dropped mail is in one file at most.
  const tally before = compare(dropped, found_in(dir.path(), waiting));
  EXPECT_EQ(before.copies, 0);

  for (const char* which : {"after the run", "after the next run"}) {
    const run_result r = run_in(dir.path(), {.args = args, .capture = beside});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    expect_once(kept, found_in(dir.path(), mail_file), which);
    expect_once(dropped, found_in(dir.path(), flt), which);
    EXPECT_TRUE(names_with(dir.path(), "flw").empty()) << which;
  }
}

INSTANTIATE_TEST_SUITE_P(Vorn, KeepFilteredInterrupted,
                         ::testing::Values(
                             // The dropped mail synced; then the output too; then a source gone.
                             filteredcase{"KilledAfterTheDroppedMailIsSynced", "fileop/commit:1",
                                          0},
                             filteredcase{"KilledBeforeTheSourcesGo", "fileop/commit:2", 0},
                             filteredcase{"KilledAfterTheFirstSourceWent", "kill:1", 0},
                             // Not yet synced: cut short, or nothing of it on disk.
                             filteredcase{"KilledWhileTheDroppedMailIsWritten", "kll:3", 0},
                             // The output cannot be written whole; the dropped mail can.
                             filteredcase{"OutputWriteFails", nullptr, 8000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
