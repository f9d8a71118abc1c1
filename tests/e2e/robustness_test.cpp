// End to end, under the trouble a sysop meets: a disk that fills up while
// the output is written, and packets that another program holds open. The
// built program runs in a directory of real packets, and afterwards every
// message is looked for in every packet-like file left there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/inbound.h"
#include "tests/support/process.h"
#include "tools/pktwriter.h"

namespace {

namespace fs = std::filesystem;
using testing_support::contents;
using testing_support::files;
using testing_support::has;
using testing_support::listing;
using testing_support::message_end;
using testing_support::put_packet;
using testing_support::run_in;
using testing_support::run_options;
using testing_support::run_result;
using testing_support::temp_dir;
using testing_support::upper;

std::string extension_of(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : upper(name.substr(dot + 1));
}

// The whole messages of a packet file, in order. A file cut short by a
// failed write ends in part of a message, which is not counted.
std::vector<std::string> whole_messages(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t pos = pktheadersize;
  while (pos + pktmsgfixedsize <= bytes.size() && bytes[pos] != 0) {
    const std::size_t at = message_end(bytes, pos);
    if (at == std::string::npos) break;
    out.push_back(bytes.substr(pos, at - pos));
    pos = at;
  }
  return out;
}

// How the messages found in a directory's .pkt, .kll and .new files compare
// with the input.
struct census {
  std::size_t missing = 0;     // input messages found nowhere
  std::size_t duplicated = 0;  // extra copies of input messages
  std::size_t foreign = 0;     // messages that were never in the input
  std::size_t found = 0;       // messages found in all
};

census take_census(const std::string& dir, const std::map<std::string, int>& input) {
  std::map<std::string, int> seen;
  for (const std::string& name : listing(dir)) {
    const std::string ext = extension_of(name);
    if (ext != "PKT" && ext != "KLL" && ext != "NEW") continue;
    for (std::string& m : whole_messages(contents(fs::path(dir) / name))) seen[std::move(m)]++;
  }
  census c;
  for (const auto& [message, n] : input) {
    const auto it = seen.find(message);
    const int got = it == seen.end() ? 0 : it->second;
    if (got < n) c.missing += static_cast<std::size_t>(n - got);
    if (got > n) c.duplicated += static_cast<std::size_t>(got - n);
  }
  for (const auto& [message, n] : seen) {
    c.found += static_cast<std::size_t>(n);
    if (input.count(message) == 0) c.foreign += static_cast<std::size_t>(n);
  }
  return c;
}

// After a complete run: only packets are left, one per group, each whole.
void expect_only_packets(const std::string& dir, std::size_t groups) {
  std::size_t packets = 0;
  for (const std::string& name : listing(dir)) {
    if (extension_of(name) != "PKT") {
      ADD_FAILURE() << name << " left over";
      continue;
    }
    const auto p = pkt::parse_packet(contents(fs::path(dir) / name));
    EXPECT_TRUE(p && p->terminated) << name << " is not a whole packet";
    packets++;
  }
  EXPECT_EQ(packets, groups);
}

// An inbound of a few dozen packets in three groups, as several links
// would leave it: each message unique, of varied areas, subjects and sizes.
// A large inbound makes the first group hold more messages than the index
// takes (3250), all of one size, so that a flush in the middle of the group
// deletes sources before its output is finished.
struct inbound {
  static constexpr std::size_t groups = 3;
  static constexpr int large_packets = 12;    // of the first group, in a large inbound
  static constexpr int large_messages = 300;  // in each of them
  std::map<std::string, int> messages;        // every message, with its count
  std::map<std::string, std::size_t> group;   // packet file name -> its group
  std::size_t output_size[groups] = {};       // bytes of each group's output packet
  std::size_t large_message_size = 0;         // the one size of the first group's messages

  inbound(const temp_dir& dir, bool large) : inbound(dir.path(), large) {}

  inbound(const std::string& dir, bool large) {
    pktheadertype headers[groups] = {pkt::header(), pkt::header(), pkt::header()};
    std::memcpy(headers[1].password, "SECRET", 6);
    headers[2].orignode = 5;
    for (std::size_t g = 0; g < groups; g++) output_size[g] = pktheadersize + 2;

    static const char* const areas[] = {"FIDOTEST", "LINUX.GENERAL", "TECHTALK", ""};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun"};
    std::mt19937 rng(4711);
    int serial = 0;
    const int packets = large ? large_packets + 24 : 36;
    for (int n = 0; n < packets; n++) {
      const bool big = large && n < large_packets;
      const std::size_t g = big ? 0 : static_cast<std::size_t>(n % groups);
      pktheadertype h = headers[g];
      h.hour = static_cast<uint16_t>(n % 24);  // creation times differ within a group
      std::vector<pkt::message> in;
      const int count = big ? large_messages : 3 + static_cast<int>(rng() % 25);
      for (int i = 0; i < count; i++) {
        pkt::message m;
        char text[64];
        std::snprintf(text, sizeof text, "%02u %s 26  %02u:%02u:%02u",
                      static_cast<unsigned>(1 + rng() % 28), months[rng() % 6],
                      static_cast<unsigned>(rng() % 24), static_cast<unsigned>(rng() % 60),
                      static_cast<unsigned>(rng() % 60));
        m.date = text;
        std::snprintf(text, sizeof text, "Message %06d", serial++);
        if (big) {
          m.area = "FIDOTEST";
          m.subject = text;
          m.body = std::string(120, 'x') + "\r";
        } else {
          m.area = areas[rng() % 4];
          m.subject = rng() % 3 == 0 ? std::string("Re: ") + text : std::string(text);
          m.body = "Text of " + std::string(text) + "\r" + std::string(rng() % 500, 'y') + "\r";
        }
        in.push_back(std::move(m));
      }
      char name[16];
      std::snprintf(name, sizeof name, "%08x.pkt", 0x1000u + static_cast<unsigned>(n));
      put_packet(dir + "/" + name, h, in, messages);
      group[name] = g;
      for (const pkt::message& m : in) {
        const std::size_t size = pkt::message_bytes(m).size();
        output_size[g] += size;
        if (big) large_message_size = size;
      }
    }
  }

  // The output sizes of the groups, smallest first.
  std::vector<std::size_t> sorted_outputs() const {
    std::vector<std::size_t> sizes(std::begin(output_size), std::end(output_size));
    std::sort(sizes.begin(), sizes.end());
    return sizes;
  }

  // The packets of group `g` in table order.
  std::vector<std::string> members(const std::string& dir, std::size_t g) const {
    std::vector<std::string> out;
    for (const std::string& name : listing(dir)) {
      const auto it = group.find(name);
      if (it != group.end() && it->second == g) out.push_back(name);
    }
    return out;
  }
};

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

void expect_complete_run(const run_result& r, const std::string& dir, const inbound& in,
                         bool exactly_once) {
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const census c = take_census(dir, in.messages);
  EXPECT_EQ(c.missing, 0u) << "messages lost";
  EXPECT_EQ(c.foreign, 0u);
  // Messages read again from an output kept after a failure may come twice.
  if (exactly_once) {
    EXPECT_EQ(c.duplicated, 0u);
  }
  expect_only_packets(dir, inbound::groups);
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
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << disk.error();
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
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << disk.error();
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
