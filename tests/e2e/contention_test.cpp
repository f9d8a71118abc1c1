// End to end, beside the other programs of a node: a packet another
// program holds locked, and a run that may open few files while the thread
// that closes deleted sources gets no turn. The built program runs in a
// directory of real packets, and afterwards every message is looked for in
// every packet-like file left there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/trouble.h"

namespace {

using namespace trouble;
using testing_support::has;
using testing_support::run_in;
using testing_support::run_options;

// ---- contention -------------------------------------------------------------

// Another program (a mailer still writing the packet, say) holds an
// exclusive lock on a file from a process of its own until released.
class lock_holder {
 public:
  explicit lock_holder(const std::string& path) {
    int ready[2], release[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) return;
    const char* name = path.c_str();
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);  // or the wait below would never see the end
      const int fd = open(name, O_RDONLY);
      const char ok = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      char c;
      while (read(release[0], &c, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char ok = 'n';
    while (read(ready[0], &ok, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    locked_ = ok == 'y';
    release_ = release[1];
  }
  ~lock_holder() { release(); }
  lock_holder(const lock_holder&) = delete;
  lock_holder& operator=(const lock_holder&) = delete;

  bool locked() const { return locked_; }
  void release() {
    if (pid_ <= 0) return;
    close(release_);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

enum class held_from {
  before_the_scan,  // the scan cannot read its header
  after_the_scan,   // the group phase cannot open it
};

struct hold_case {
  const char* name;
  held_from when;
  bool first_of_group;  // the packet the group would be named after, or a later member
};
void PrintTo(const hold_case& c, std::ostream* os) { *os << c.name; }

class HeldPacket : public ::testing::TestWithParam<hold_case> {};

TEST_P(HeldPacket, IsSkippedAndTakenByTheNextRun) {
  temp_dir dir;
  const inbound in(dir, false);
  const std::vector<std::string> members = in.members(dir.path(), 1);
  ASSERT_GE(members.size(), 3u);
  const std::string held = GetParam().first_of_group ? members.front() : members.back();
  const std::string held_bytes = contents(dir.file(held));

  run_result r;
  if (GetParam().when == held_from::before_the_scan) {
    lock_holder holder(dir.file(held));
    ASSERT_TRUE(holder.locked());
    r = run_in(dir.path());
    EXPECT_TRUE(has(r.output, " " + std::to_string(in.group.size() - 1) + " files to process.\n"))
        << r.output;
  } else {
    std::unique_ptr<lock_holder> holder;
    run_options stop_after_scan;
    stop_after_scan.program = VORN_CRASHTEST_BINARY;
    // The thread that closes the deleted sources is given no turn, as on a
    // loaded machine: their descriptors stay open all through the run.
    stop_after_scan.env = {"VORN_STOPPOINT=groups:1", "VORN_CLOSELATE=1"};
    // A run that may hold what it listed refuses the holder (see e2e_test);
    // one that may open too few files opens each packet again to read it.
    stop_after_scan.open_files_limit = 40;
    stop_after_scan.on_stop = [&] { holder = std::make_unique<lock_holder>(dir.file(held)); };
    r = run_in(dir.path(), stop_after_scan);
    ASSERT_TRUE(holder && holder->locked()) << "the run never stopped after the scan";
    EXPECT_TRUE(has(r.output, "\n* Can not open " + held + "\n")) << r.output;
    if (GetParam().first_of_group) {
      EXPECT_TRUE(
          has(r.output, "Processing " + upper(held) + "..\n* Could not open " + held + "\n"))
          << r.output;
    }
  }
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // The held packet is untouched; everything else is merged.
  EXPECT_EQ(contents(dir.file(held)), held_bytes);
  census c = take_census(dir.path(), in.messages);
  EXPECT_EQ(c.missing, 0u) << r.output;
  EXPECT_EQ(c.duplicated, 0u) << r.output;
  EXPECT_EQ(listing(dir.path()).size(), inbound::groups + 1) << r.output;

  const run_result next = run_in(dir.path());
  expect_complete_run(next, dir.path(), in, true);
}

INSTANTIATE_TEST_SUITE_P(
    Vorn, HeldPacket,
    ::testing::Values(hold_case{"FirstOfGroupFromBeforeTheScan", held_from::before_the_scan, true},
                      hold_case{"FirstOfGroupAfterTheScan", held_from::after_the_scan, true},
                      hold_case{"LaterMemberAfterTheScan", held_from::after_the_scan, false}),
    [](const ::testing::TestParamInfo<hold_case>& info) { return std::string(info.param.name); });

// ---- few open files ---------------------------------------------------------

// A run that may open few files (`ulimit -n`) on a machine too loaded to
// give the thread that closes the deleted sources a turn: their
// descriptors stay open all through the run, and must cost it none of the
// opens it needs to read, write, sync and delete.
class FewOpenFiles : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(FewOpenFiles, DescriptorsLeftToCloseCostTheRunNoOpen) {
  temp_dir dir;
  const inbound in(dir, false);
  run_options late_closes;
  late_closes.program = VORN_CRASHTEST_BINARY;
  late_closes.env = {"VORN_CLOSELATE=1"};
  late_closes.open_files_limit = GetParam();
  const run_result r = run_in(dir.path(), late_closes);
  EXPECT_FALSE(has(r.output, "Too many open files")) << r.output;
  EXPECT_FALSE(has(r.output, "\n* ")) << r.output;
  expect_complete_run(r, dir.path(), in, true);
}

// 40: the last sources of the last group stayed, not deleted. 16: the
// first group's last sources stayed too, and the third group was not read.
INSTANTIATE_TEST_SUITE_P(Vorn, FewOpenFiles, ::testing::Values(40, 16));

}  // namespace
