// End to end, under the trouble of a disk that fills up while the output is
// written: the built program runs in a directory of real packets, and
// afterwards every message is looked for in every packet-like file left
// there.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/trouble.h"
#include "tests/support/skip.h"

namespace {

using namespace trouble;
using testing_support::files;
using testing_support::has;
using testing_support::run_in;
using testing_support::run_options;

// ---- a full disk ------------------------------------------------------------

// How much room the output packets get before writes fail.
enum class room {
  none,             // not even the first header
  half_the_first,   // the group processed first fails half way
  all_but_largest,  // the smaller groups fit, the largest does not
  after_a_flush,    // large inbound: the first group's first flush fits, its last does not
};

struct full_case {
  const char* name;
  room left;
  int failed_runs = 1;  // runs without the room before the one with it
};
void PrintTo(const full_case& c, std::ostream* os) { *os << c.name; }

std::size_t room_for(const inbound& in, room left) {
  switch (left) {
    case room::none:
      return 1;
    case room::half_the_first:
      return in.sorted_outputs().front() / 2;
    case room::all_but_largest:
      return (in.sorted_outputs()[1] + in.sorted_outputs()[2]) / 2;
    case room::after_a_flush:
      return pktheadersize + 3400 * in.large_message_size;
  }
  return 0;
}

// What every failed run must leave: exit code 3, the failure on the screen,
// no source under its .kll name, and every message still in the directory.
// A failure that comes before any source is deleted leaves each message
// exactly once.
void expect_nothing_lost(const run_result& r, const std::string& dir, const inbound& in,
                         bool exactly_once) {
  EXPECT_EQ(r.exit_code, 3) << r.output;
  EXPECT_TRUE(has(r.output, "* Write failed: ")) << r.output;
  for (const std::string& name : listing(dir)) {
    EXPECT_NE(extension_of(name), "KLL") << name << " kept its .kll name";
  }
  const census c = take_census(dir, in.messages);
  EXPECT_EQ(c.missing, 0u) << "messages lost";
  EXPECT_EQ(c.foreign, 0u);
  if (exactly_once) {
    EXPECT_EQ(c.duplicated, 0u);
  }
}

class FileSizeLimit : public ::testing::TestWithParam<full_case> {};

TEST_P(FileSizeLimit, KeepsEverySourceAndTheNextRunLosesNothing) {
  temp_dir dir;
  const bool large = GetParam().left == room::after_a_flush;
  const inbound in(dir, large);
  run_options limited;
  limited.file_size_limit = room_for(in, GetParam().left);

  for (int run = 1; run <= GetParam().failed_runs; run++) {
    SCOPED_TRACE("failed run " + std::to_string(run));
    const run_result failed = run_in(dir.path(), limited);
    // A group's sources stay until its output is whole and synced: a
    // failure after its first flush still gives every source back, and the
    // output goes.
    expect_nothing_lost(failed, dir.path(), in, true);
    EXPECT_FALSE(has(failed.output, "kept: it holds the messages of deleted sources"))
        << failed.output;
  }

  const run_result again = run_in(dir.path());
  expect_complete_run(again, dir.path(), in, true);
}

INSTANTIATE_TEST_SUITE_P(
    Vorn, FileSizeLimit,
    ::testing::Values(full_case{"NoRoom", room::none},
                      full_case{"HalfTheFirstGroup", room::half_the_first},
                      full_case{"AllButTheLargestGroup", room::all_but_largest},
                      full_case{"AfterAFlush", room::after_a_flush},
                      // The next run fails too, with the kept output among its sources.
                      full_case{"AfterAFlushTwice", room::after_a_flush, 2}),
    [](const ::testing::TestParamInfo<full_case>& info) { return std::string(info.param.name); });

// A small file system of its own for one test, unmounted at the end.
class small_disk {
 public:
  small_disk(const std::string& dir, std::size_t bytes, std::size_t inodes = 0) : dir_(dir) {
    std::string options = "size=" + std::to_string(bytes);
    if (inodes > 0) options += ",nr_inodes=" + std::to_string(inodes);
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~small_disk() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  small_disk(const small_disk&) = delete;
  small_disk& operator=(const small_disk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

  std::size_t free_bytes() const {
    struct statvfs s;
    if (statvfs(dir_.c_str(), &s) != 0) return 0;
    return static_cast<std::size_t>(s.f_bavail) * s.f_frsize;
  }

  // Fills the disk with a file of its own until about `left` bytes are free.
  void fill_up_to(std::size_t left) {
    const std::size_t free = free_bytes();
    ASSERT_GT(free, left);
    std::FILE* f = std::fopen((dir_ + "/ballast.dat").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::vector<char> chunk(1 << 16, '\0');
    for (std::size_t todo = free - left; todo > 0;) {
      const std::size_t n = std::min(todo, chunk.size());
      ASSERT_EQ(std::fwrite(chunk.data(), 1, n, f), n);
      todo -= n;
    }
    ASSERT_EQ(std::fclose(f), 0);
  }
  // Takes every free inode with empty files of its own: no file can be made.
  void use_up_inodes() {
    struct statvfs s;
    ASSERT_EQ(statvfs(dir_.c_str(), &s), 0);
    for (fsblkcnt_t n = 0; n < s.f_favail; n++) {
      const std::string name = dir_ + "/ballast" + std::to_string(n) + ".dat";
      std::FILE* f = std::fopen(name.c_str(), "wb");
      ASSERT_NE(f, nullptr) << name;
      ASSERT_EQ(std::fclose(f), 0);
    }
    ASSERT_EQ(statvfs(dir_.c_str(), &s), 0);
    ASSERT_EQ(s.f_favail, 0u);
  }
  void make_room() {
    for (const std::string& name : listing(dir_)) {
      if (name.rfind("ballast", 0) == 0) fs::remove(fs::path(dir_) / name);
    }
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

class FullDisk : public ::testing::TestWithParam<full_case> {};

TEST_P(FullDisk, KeepsEverySourceAndTheNextRunLosesNothing) {
  temp_dir dir;
  small_disk disk(dir.path(), 16 << 20);
  if (!disk.mounted()) VORN_SKIP("no tmpfs can be mounted here: " << disk.error());
  const inbound in(dir, false);
  // Sources and outputs share the disk, and every finished group frees the
  // pages of its many small sources for one output: only the first group's
  // failure can be set up exactly.
  disk.fill_up_to(GetParam().left == room::none ? 0 : in.sorted_outputs().front() / 2);

  const run_result failed = run_in(dir.path());
  expect_nothing_lost(failed, dir.path(), in, true);

  disk.make_room();
  const run_result again = run_in(dir.path());
  expect_complete_run(again, dir.path(), in, true);
}

INSTANTIATE_TEST_SUITE_P(Vorn, FullDisk,
                         ::testing::Values(full_case{"NoRoom", room::none},
                                           full_case{"HalfTheFirstGroup", room::half_the_first}),
                         [](const ::testing::TestParamInfo<full_case>& info) {
                           return std::string(info.param.name);
                         });

// With no inode left the output cannot even be created: every group is
// given up before its first packet is touched.
TEST(NoInodeLeft, EverySourceStaysAsItWasAndTheNextRunLosesNothing) {
  temp_dir dir;
  small_disk disk(dir.path(), 16 << 20, 1000);
  if (!disk.mounted()) VORN_SKIP("no tmpfs can be mounted here: " << disk.error());
  const inbound in(dir, false);
  const std::map<std::string, std::string> before = files(dir.path());
  disk.use_up_inodes();

  const run_result failed = run_in(dir.path());
  EXPECT_TRUE(has(failed.output, "..\n* Error creating ")) << failed.output;
  EXPECT_EQ(failed.exit_code, 3) << "a run that could write nothing must not report success";
  disk.make_room();
  const std::map<std::string, std::string> after = files(dir.path());
  EXPECT_TRUE(after == before) << "the sources changed";

  const run_result again = run_in(dir.path());
  expect_complete_run(again, dir.path(), in, true);
}

}  // namespace
