// End to end: who may read what a run makes. A group's output and its .flt
// take the permission bits every one of its sources has, less the umask;
// run as root, the owner and group of the sources when they agree, else
// those of the directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/inbound.h"
#include "tests/support/process.h"
#include "tests/support/skip.h"
#include "tools/pktwriter.h"

namespace {

using testing_support::capture_to;
using testing_support::echo;
using testing_support::run_in;
using testing_support::run_result;
using testing_support::temp_dir;

struct source {
  mode_t mode;
  uid_t uid;
  gid_t gid;
};

struct made {
  struct stat output {};
  struct stat filtered {};
};

// Writes one packet per source, all of one group, each with a message of a
// listed area and one AREAS.BBS drops; runs Vorn with --keep-filtered under
// `umask`, and returns the status of the output and of the .flt. The
// directory belongs to `dir_uid`:`dir_gid` when these are not -1.
made run_group(const std::vector<source>& sources, mode_t umask, uid_t dir_uid = -1,
               gid_t dir_gid = -1) {
  temp_dir dir;
  made m;
  EXPECT_TRUE(pkt::write_file(dir.file("areas.bbs"), "My areas\r\n/fido/test FIDOTEST\r\n"));
  std::vector<std::string> names;
  for (std::size_t i = 0; i < sources.size(); i++) {
    const std::string name = testing_support::numbered("0000000", static_cast<long>(i), ".pkt");
    EXPECT_TRUE(pkt::write_packet(dir.file(name), pkt::header(),
                                  {echo("FIDOTEST", name), echo("BADAREA", name)}));
    EXPECT_EQ(chmod(dir.file(name).c_str(), sources[i].mode), 0);
    if (sources[i].uid != static_cast<uid_t>(-1)) {
      EXPECT_EQ(chown(dir.file(name).c_str(), sources[i].uid, sources[i].gid), 0);
    }
    names.push_back(name);
  }
  testing_support::set_ages(dir.path(), names);
  if (dir_uid != static_cast<uid_t>(-1)) {
    EXPECT_EQ(chown(dir.path().c_str(), dir_uid, dir_gid), 0);
  }

  const mode_t before = ::umask(umask);
  const run_result r =
      run_in(dir.path(), {.args = {"--keep-filtered"}, .capture = capture_to::beside_dir});
  ::umask(before);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(stat(dir.file("00000000.pkt").c_str(), &m.output), 0) << r.output;
  EXPECT_EQ(stat(dir.file("00000000.flt").c_str(), &m.filtered), 0) << r.output;
  return m;
}

struct ModeCase {
  std::vector<mode_t> sources;
  mode_t umask;
  mode_t expected;
};

class Modes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(Modes, OutputsTakeTheBitsAllSourcesHaveLessTheUmask) {
  const ModeCase& c = GetParam();
  std::vector<source> sources;
  for (mode_t mode : c.sources) sources.push_back({mode, static_cast<uid_t>(-1), 0});
  const made m = run_group(sources, c.umask);
  EXPECT_EQ(m.output.st_mode & 07777, c.expected);
  EXPECT_EQ(m.filtered.st_mode & 07777, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Modes,
    ::testing::Values(ModeCase{{0600}, 022, 0600}, ModeCase{{0600, 0600}, 022, 0600},
                      ModeCase{{0644, 0600}, 022, 0600}, ModeCase{{0644, 0640, 0664}, 022, 0640},
                      ModeCase{{0644, 0604}, 022, 0604}, ModeCase{{0666, 0666}, 022, 0644},
                      ModeCase{{0644, 0644}, 077, 0600}));

// While its group is read, an output holds mail of sources not all of
// which may let others read it: nobody but the run's user may open it then,
// whatever the sources' modes, for a reader that opened it early would keep
// reading what comes after.
TEST(Modes, AnOutputIsItsMakersAloneWhileItsGroupIsRead) {
  temp_dir dir;
  for (const char* name : {"00000001.pkt", "00000002.pkt"}) {
    ASSERT_TRUE(pkt::write_packet(dir.file(name), pkt::header(), {echo("FIDOTEST", name)}));
    ASSERT_EQ(chmod(dir.file(name).c_str(), 0666), 0);
  }
  testing_support::set_ages(dir.path(), {"00000001.pkt", "00000002.pkt"});
  std::vector<mode_t> seen;
  const mode_t before = ::umask(0);
  const run_result r = run_in(dir.path(), {.program = VORN_CRASHTEST_BINARY,
                                           .env = {"VORN_STOPPOINT=created:1,read:1,read:2"},
                                           .capture = capture_to::beside_dir,
                                           .on_stop = [&] {
                                             struct stat st;
                                             if (stat(dir.file("00000001.new").c_str(), &st) == 0) {
                                               seen.push_back(st.st_mode & 07777);
                                             }
                                           }});
  ::umask(before);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(seen, (std::vector<mode_t>{0600, 0600, 0600})) << r.output;
  struct stat st;
  ASSERT_EQ(stat(dir.file("00000001.pkt").c_str(), &st), 0) << r.output;
  EXPECT_EQ(st.st_mode & 07777, 0666u) << "the sources' bits once the group is read";
}

struct OwnerCase {
  const char* what;
  std::vector<source> sources;
  bool directorys;  // the directory's owner, not the sources'
};

class Owners : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(Owners, RunAsRootOutputsBelongToTheSourcesOwnerWhenTheyAgree) {
  if (geteuid() != 0) VORN_SKIP("only root can give files to other owners");
  const OwnerCase& c = GetParam();
  constexpr uid_t dir_uid = 2345;
  constexpr gid_t dir_gid = 3456;
  const made m = run_group(c.sources, 022, dir_uid, dir_gid);
  const uid_t uid = c.directorys ? dir_uid : c.sources[0].uid;
  const gid_t gid = c.directorys ? dir_gid : c.sources[0].gid;
  for (const struct stat& st : {m.output, m.filtered}) {
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Owners,
    ::testing::Values(OwnerCase{"one", {{0640, 1234, 5678}}, false},
                      OwnerCase{"agree", {{0640, 1234, 5678}, {0640, 1234, 5678}}, false},
                      OwnerCase{"owners differ", {{0640, 1234, 5678}, {0640, 4321, 5678}}, true},
                      OwnerCase{"groups differ", {{0640, 1234, 5678}, {0640, 1234, 8765}}, true}),
    [](const ::testing::TestParamInfo<OwnerCase>& info) {
      std::string name;
      for (const char* p = info.param.what; *p != '\0'; p++) {
        if (*p != ' ') name += *p;
      }
      return name;
    });

}  // namespace
