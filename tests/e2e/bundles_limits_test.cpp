// End to end: bundles made to cost a run memory or time: a central
// directory of hundreds of thousands of entries, and a ZIP cut short after
// a member that inflates to 2 GB. Each is kept as .bad with the packets
// before the limit taken, and no message is lost or doubled. What they
// cost is measured with bench/runstat, not here.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/bundles.h"
#include "tests/support/crash_inbound.h"
#include "tests/support/handmade.h"
#include "tests/support/inbound.h"
#include "tests/support/process.h"
#include "tools/pktwriter.h"

namespace {

namespace fs = std::filesystem;
using testing_support::bundle_member;
using testing_support::contents;
using testing_support::crowded_case;
using testing_support::expect_each_once;
using testing_support::has;
using testing_support::messages_in_packets;
using testing_support::run_in;
using testing_support::run_result;
using testing_support::shown;
using testing_support::temp_dir;

using tally = std::map<std::string, int>;

constexpr auto beside = testing_support::capture_to::beside_dir;
const std::string bundle = "0000fff3.su0";

// A packet waiting beside the bundle, older than it.
void waiting(const temp_dir& dir, tally& sent) {
  testing_support::put_packet(dir.file("00000001.pkt"), pkt::header(),
                              {testing_support::echo("FIDOTEST", "Waiting")}, sent);
}

// Nothing is left but packets and the bundle kept as .bad, byte for byte.
void expect_kept_bad(const temp_dir& dir, const std::string& bytes) {
  EXPECT_EQ(contents(dir.file(bundle + ".bad")), bytes) << "the .bad is not the bundle";
  for (const std::string& name : testing_support::sorted_listing(dir.path())) {
    EXPECT_TRUE(name == bundle + ".bad" || testing_support::is_packet_name(name))
        << name << " left";
  }
}

bool says(const run_result& r, const std::string& line) { return has(r.output, shown(line)); }

class CrowdedBundle : public ::testing::TestWithParam<crowded_case> {};

// Five packets, and a central directory that lists far more entries: a
// bundle of more than 3200 members, whose packets are read from their own
// headers in order; it is kept as .bad.
TEST_P(CrowdedBundle, TakesThePacketsBeforeTheCapAndIsKeptAsBad) {
  const crowded_case& c = GetParam();
  temp_dir dir;
  tally sent;
  waiting(dir, sent);
  const std::vector<bundle_member> packets = testing_support::packet_members("Crowded", 5, 2, sent);
  const std::string bytes = testing_support::crowded_zip(packets, c.entries, c.zip64, c.told);
  ASSERT_TRUE(pkt::write_file(dir.file(bundle), bytes));
  testing_support::set_ages(dir.path(), {"00000001.pkt", bundle});

  const run_result r = run_in(dir.path(), {.args = {"--unpack"}, .capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(says(r, "* " + bundle + " passes a limit (more than 3200 members): ")) << r.output;
  EXPECT_TRUE(says(r, " before it taken, kept as " + bundle + ".bad\r\n")) << r.output;
  expect_kept_bad(dir, bytes);
  expect_each_once(sent, messages_in_packets(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Bundles, CrowdedBundle,
                         ::testing::Values(crowded_case{"OneOverTheCap", 3201, false, 0},
                                           crowded_case{"FourHundredThousand", 400000, true, 0},
                                           crowded_case{"AMillion", 1000000, true, 0},
                                           crowded_case{"EndRecordSaysFive", 400000, false, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// A ZIP cut short, no central directory: its first packet, then a member
// whose sizes come after its data and which inflates to 2 GB from about
// 2 MB. Surveyed, it is inflated no further than 100 times the bundle's
// size; it has been cut long ago (the test build's clock runs an hour on),
// so it is kept as .bad with its first packet taken. The dry run says so
// too, from the survey alone.
TEST(BundleLimits, ACutBombIsKeptAsBadWithItsFirstPacketTaken) {
  const auto bomb = testing_support::cut_bomb(std::uint64_t{2} << 30);
  temp_dir dir;
  tally sent;
  waiting(dir, sent);
  ASSERT_TRUE(pkt::write_file(dir.file(bundle), bomb.bytes));
  testing_support::set_ages(dir.path(), {"00000001.pkt", bundle});
  const testing_support::run_options long_ago = {.program = VORN_CRASHTEST_BINARY,
                                                 .args = {"--unpack", "--dry-run"},
                                                 .env = {testing_support::long_arrived},
                                                 .capture = beside};
  const std::string limit = "* " + bundle + " passes a limit (over 100 times its size unpacked): ";

  const auto before = testing_support::snapshot(dir.path());
  const run_result dry = run_in(dir.path(), long_ago);
  EXPECT_EQ(dry.exit_code, 0) << dry.output;
  EXPECT_TRUE(says(dry, limit)) << dry.output;
  EXPECT_TRUE(says(dry, bundle + ".bad (dry run)\r\n")) << dry.output;
  EXPECT_EQ(testing_support::snapshot(dir.path()), before);

  testing_support::run_options run = long_ago;
  run.args = {"--unpack"};
  const run_result r = run_in(dir.path(), run);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(says(r, limit)) << r.output;
  EXPECT_TRUE(says(r, " before it taken, kept as " + bundle + ".bad\r\n")) << r.output;
  expect_kept_bad(dir, bomb.bytes);
  testing_support::count_messages({{"1.PKT", bomb.packet}}, sent);
  expect_each_once(sent, messages_in_packets(dir.path()));
}

}  // namespace
