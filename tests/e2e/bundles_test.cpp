// End to end: bundles (ZIP and LHA archives of packets) in the inbound,
// unpacked by a run given --unpack and merged like any packet: made by
// Debian's zip, by libarchive's writer and by jlha-utils, with members of
// the same names as each other or as waiting packets, in a dry run, and when
// the table has no room for them.
#include "tests/support/bundles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/inbound.h"
#include "tests/support/process.h"
#include "tools/pktwriter.h"

namespace {

namespace fs = std::filesystem;
using testing_support::bundle_member;
using testing_support::capture_to;
using testing_support::contents;
using testing_support::count_messages;
using testing_support::debian_zip;
using testing_support::expect_each_once;
using testing_support::has;
using testing_support::member_kind;
using testing_support::messages_in_packets;
using testing_support::packet_members;
using testing_support::put_packet;
using testing_support::run_in;
using testing_support::run_result;
using testing_support::set_ages;
using testing_support::shown;
using testing_support::snapshot;
using testing_support::sorted_listing;
using testing_support::temp_dir;
using testing_support::zip_bytes;

using tally = std::map<std::string, int>;

constexpr capture_to beside = capture_to::beside_dir;

std::string lha_fixture() { return contents(VORN_SOURCE_DIR "/tests/data/0000abcd.fr0"); }

// A packet waiting in the inbound beside the bundles, its messages in `sent`.
void waiting_packet(const temp_dir& dir, const std::string& name, const std::string& tag,
                    tally& sent) {
  put_packet(dir.file(name), pkt::header(),
             {testing_support::echo("FIDOTEST", tag + " 1"),
              testing_support::echo("FIDOTEST", tag + " 2")},
             sent);
}

std::size_t total_size(const std::vector<bundle_member>& packets) {
  std::size_t n = 0;
  for (const bundle_member& m : packets) n += m.bytes.size();
  return n;
}

// `text` matched as it stands in a regular expression.
std::string literally(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// The lines a run prints for a bundle it unpacked: the count, then each
// packet as the fresh packet name it got.
void expect_unpacked_lines(const std::string& output, const std::string& bundle,
                           const std::vector<bundle_member>& packets) {
  EXPECT_TRUE(has(output, shown("\xFA " + bundle + ": " + std::to_string(packets.size()) +
                                (packets.size() == 1 ? " packet, " : " packets, ") +
                                std::to_string(total_size(packets)) + " bytes unpacked\r\n")))
      << output;
  for (const bundle_member& m : packets) {
    const std::regex line("    " + literally(m.name) + " as [0-9A-Fa-f]{8}\\.(pkt|PKT), " +
                          std::to_string(m.bytes.size()) + " bytes\n");
    EXPECT_TRUE(std::regex_search(output, line)) << m.name << " not listed:\n" << output;
  }
}

// Nothing but packets is left: no bundle, no member being written, no
// bundle being taken, nothing kept as damaged.
void expect_only_packets(const std::string& dir) {
  for (const std::string& name : sorted_listing(dir)) {
    EXPECT_TRUE(testing_support::is_packet_name(name)) << name << " left in the inbound";
  }
}

// ---- bundles made by each writer ---------------------------------------------

struct source_case {
  const char* name;
  const char* bundle;  // its name in the inbound
  // Writes the bundle `path` and gives the packets in it, in its order.
  std::vector<bundle_member> (*make)(const std::string& path);
};
void PrintTo(const source_case& c, std::ostream* os) { *os << c.name; }

std::vector<bundle_member> by_debian_zip(const std::string& path) {
  tally ignored;
  const std::vector<bundle_member> packets = packet_members("Zipped", 3, 4, ignored);
  temp_dir scratch;
  std::vector<std::string> files;
  for (const bundle_member& m : packets) {
    EXPECT_TRUE(pkt::write_file(scratch.file(m.name), m.bytes));
    files.push_back(scratch.file(m.name));
  }
  EXPECT_TRUE(debian_zip(path, files));
  return packets;
}

std::vector<bundle_member> by_libarchive(const std::string& path) {
  tally ignored;
  std::vector<bundle_member> packets = packet_members("Written", 3, 4, ignored);
  // A directory entry, and members in directories: the directories are
  // dropped, as `unzip -j` drops them.
  packets[1].name = "OUT/2.PKT";
  packets[2].name = "in/3.pkt";
  std::vector<bundle_member> members = packets;
  members.insert(members.begin() + 1, {"OUT/", "", member_kind::directory});
  // Stored with a DOS separator; the ZIP reader gives it as '/'.
  members[3].name = "in\\3.pkt";
  EXPECT_TRUE(pkt::write_file(path, zip_bytes(members)));
  return packets;
}

std::vector<bundle_member> stored(const std::string& path) {
  tally ignored;
  const std::vector<bundle_member> packets = packet_members("Stored", 2, 3, ignored);
  EXPECT_TRUE(pkt::write_file(path, zip_bytes(packets, {.deflate = false})));
  return packets;
}

std::vector<bundle_member> by_jlha(const std::string& path) {
  EXPECT_TRUE(pkt::write_file(path, lha_fixture()));
  return testing_support::lha_fixture_packets();
}

class Unpacks : public ::testing::TestWithParam<source_case> {};

// A bundle beside a waiting packet: its packets are unpacked and merged
// with the waiting one, every message once, and the bundle is gone.
TEST_P(Unpacks, EveryPacketOfTheBundleIsMergedOnceAndTheBundleIsGone) {
  const source_case& c = GetParam();
  temp_dir dir;
  tally sent;
  waiting_packet(dir, "00000001.pkt", "Waiting", sent);
  const std::vector<bundle_member> packets = c.make(dir.file(c.bundle));
  ASSERT_TRUE(fs::exists(dir.file(c.bundle)));
  count_messages(packets, sent);
  set_ages(dir.path(), {c.bundle, "00000001.pkt"});

  const run_result r = run_in(dir.path(), {.args = {"--unpack"}, .capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  expect_unpacked_lines(r.output, c.bundle, packets);
  expect_only_packets(dir.path());
  expect_each_once(sent, messages_in_packets(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Bundles, Unpacks,
                         ::testing::Values(source_case{"DebianZip", "0000fff3.su0", by_debian_zip},
                                           source_case{"LibarchiveZipWithDirectories",
                                                       "00F1A5B2.MO1", by_libarchive},
                                           source_case{"StoredZip", "0a0b0c0d.TuZ", stored},
                                           source_case{"JlhaLh5", "0000abcd.fr0", by_jlha}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without --unpack a bundle is no business of the run: it stays byte for
// byte, and the waiting packet is merged alone.
TEST(Bundles, WithoutUnpackABundleIsLeftAsItIs) {
  temp_dir dir;
  tally sent;
  waiting_packet(dir, "00000001.pkt", "Waiting", sent);
  tally in_bundle;
  const std::string bundle = zip_bytes(packet_members("Zipped", 2, 2, in_bundle));
  ASSERT_TRUE(pkt::write_file(dir.file("0000fff3.su0"), bundle));

  const run_result r = run_in(dir.path(), {.capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(contents(dir.file("0000fff3.su0")), bundle);
  EXPECT_FALSE(has(r.output, "0000fff3.su0")) << r.output;
  expect_each_once(sent, messages_in_packets(dir.path()));
}

// Files that are not bundles by name, ZIP or not, are never unpacked.
TEST(Bundles, OnlyBundleNamesAreUnpacked) {
  temp_dir dir;
  tally sent;
  waiting_packet(dir, "00000001.pkt", "Waiting", sent);
  tally in_bundles;
  const std::string bundle = zip_bytes(packet_members("Zipped", 2, 2, in_bundles));
  const std::vector<std::string> names = {"0000fff3.zip",  "0000fff.su0", "0000fffg.su0",
                                          "0000fff3.xx0",  "0000fff3.su", "0000fff3.su01",
                                          "x0000fff3.su0", "0000fff3.s0"};
  for (const std::string& name : names) ASSERT_TRUE(pkt::write_file(dir.file(name), bundle));

  const run_result r = run_in(dir.path(), {.args = {"--unpack"}, .capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  for (const std::string& name : names) {
    EXPECT_EQ(contents(dir.file(name)), bundle) << name;
    EXPECT_FALSE(has(r.output, name + ":")) << r.output;
  }
  expect_each_once(sent, messages_in_packets(dir.path()));
}

// Two bundles hold packets of the same names, and those names are also the
// names of packets waiting in the inbound: each packet gets a name of its
// own, nothing is overwritten, and every message is merged once.
TEST(Bundles, PacketsOfTheSameNameInBundlesAndInTheInboundAreEachMergedOnce) {
  temp_dir dir;
  tally sent;
  waiting_packet(dir, "00000001.pkt", "Waiting one", sent);
  waiting_packet(dir, "00000002.PKT", "Waiting two", sent);
  std::vector<bundle_member> first = packet_members("First", 2, 3, sent);
  std::vector<bundle_member> second = packet_members("Second", 2, 3, sent);
  for (std::vector<bundle_member>* packets : {&first, &second}) {
    (*packets)[0].name = "00000001.PKT";
    (*packets)[1].name = "00000002.pkt";
  }
  ASSERT_TRUE(pkt::write_file(dir.file("0000fff3.su0"), zip_bytes(first)));
  ASSERT_TRUE(pkt::write_file(dir.file("0000fff3.mo0"), zip_bytes(second)));
  set_ages(dir.path(), {"0000fff3.su0", "0000fff3.mo0", "00000001.pkt", "00000002.PKT"});

  const run_result r = run_in(dir.path(), {.args = {"--unpack"}, .capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  expect_unpacked_lines(r.output, "0000fff3.su0", first);
  expect_unpacked_lines(r.output, "0000fff3.mo0", second);
  expect_only_packets(dir.path());
  expect_each_once(sent, messages_in_packets(dir.path()));
}

// A dry run surveys the bundles: a line for each with its packets, and not
// a file created, renamed, changed or deleted.
TEST(Bundles, DryRunListsEachBundlesPacketsAndChangesNoFile) {
  temp_dir dir;
  tally sent;
  waiting_packet(dir, "00000001.pkt", "Waiting", sent);
  const std::vector<bundle_member> zipped = packet_members("Zipped", 2, 3, sent);
  ASSERT_TRUE(pkt::write_file(dir.file("0000fff3.su0"), zip_bytes(zipped)));
  ASSERT_TRUE(pkt::write_file(dir.file("0000abcd.fr0"), lha_fixture()));
  const std::vector<bundle_member> packed = testing_support::lha_fixture_packets();
  set_ages(dir.path(), {"0000fff3.su0", "0000abcd.fr0", "00000001.pkt"});
  const auto before = snapshot(dir.path());

  const run_result r = run_in(dir.path(), {.args = {"--dry-run", "--unpack"}, .capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(snapshot(dir.path()), before);
  for (const auto& [bundle, packets] :
       {std::pair{"0000fff3.su0", zipped}, std::pair{"0000abcd.fr0", packed}}) {
    EXPECT_TRUE(
        has(r.output, shown("\xFA " + std::string(bundle) + ": " + std::to_string(packets.size()) +
                            (packets.size() == 1 ? " packet, " : " packets, ") +
                            std::to_string(total_size(packets)) +
                            " bytes would be unpacked (dry run: not merged)\r\n")))
        << r.output;
    for (const bundle_member& m : packets) {
      EXPECT_TRUE(
          has(r.output, "    " + m.name + ", " + std::to_string(m.bytes.size()) + " bytes\n"))
          << r.output;
    }
  }
}

// ---- the age of unpacked packets ---------------------------------------------

struct age_case {
  const char* name;
  bool bundle_first;  // the bundle older than the waiting packet
};
void PrintTo(const age_case& c, std::ostream* os) { *os << c.name; }

class UnpackedAge : public ::testing::TestWithParam<age_case> {};

// The packets of a bundle are as old as the bundle: a run reads them before
// a packet that came after the bundle, and after one that came before it.
TEST_P(UnpackedAge, PacketsOfABundleAreReadInTheBundlesTurn) {
  const age_case& c = GetParam();
  temp_dir dir;
  tally sent;
  waiting_packet(dir, "00000001.pkt", "Waiting", sent);
  const std::vector<bundle_member> packets = packet_members("Aged", 2, 2, sent);
  ASSERT_TRUE(pkt::write_file(dir.file("0000fff3.su0"), zip_bytes(packets)));
  set_ages(dir.path(), c.bundle_first ? std::vector<std::string>{"0000fff3.su0", "00000001.pkt"}
                                      : std::vector<std::string>{"00000001.pkt", "0000fff3.su0"});

  const run_result r = run_in(dir.path(), {.args = {"--unpack"}, .capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const std::string output = r.output;
  std::smatch fresh;
  ASSERT_TRUE(std::regex_search(output, fresh, std::regex("    1\\.PKT as ([0-9A-Fa-f]{8})\\.")))
      << output;
  const std::size_t unpacked = output.find("Reading " + testing_support::upper(fresh[1].str()));
  const std::size_t waiting = output.find("Reading 00000001.PKT");
  ASSERT_NE(unpacked, std::string::npos) << output;
  ASSERT_NE(waiting, std::string::npos) << output;
  EXPECT_EQ(unpacked < waiting, c.bundle_first) << output;
  expect_each_once(sent, messages_in_packets(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Bundles, UnpackedAge,
                         ::testing::Values(age_case{"BundleFirst", true},
                                           age_case{"PacketFirst", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- bundles left for a later run --------------------------------------------

// Bare packets fill the table but for one place. The older bundle's two
// packets do not fit and it waits; the newer one's single packet fits and
// is merged. The next run takes the one that waited.
TEST(Bundles, ABundleThatDoesNotFitInTheTableWaitsForTheNextRun) {
  temp_dir dir;
  tally sent;
  std::vector<std::string> order = {"0000fff3.su0", "0000fff4.su0"};
  for (int i = 0; i < 3199; i++) {
    const std::string name = testing_support::numbered("", 10000000 + i, ".pkt");
    put_packet(dir.file(name), pkt::header(),
               {testing_support::echo("FIDOTEST", testing_support::numbered("Bare ", i))}, sent);
    order.push_back(name);
  }
  const std::vector<bundle_member> two = packet_members("Two", 2, 2, sent);
  const std::vector<bundle_member> one = packet_members("One", 1, 2, sent);
  const std::string waits = zip_bytes(two);
  ASSERT_TRUE(pkt::write_file(dir.file("0000fff3.su0"), waits));
  ASSERT_TRUE(pkt::write_file(dir.file("0000fff4.su0"), zip_bytes(one)));
  set_ages(dir.path(), order);

  const run_result r = run_in(dir.path(), {.args = {"--unpack"}, .capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(has(r.output, shown("\xFA 0000fff3.su0 does not fit in this run's table: left "
                                  "for the next run\r\n")))
      << r.output;
  expect_unpacked_lines(r.output, "0000fff4.su0", one);
  EXPECT_EQ(contents(dir.file("0000fff3.su0")), waits);
  EXPECT_FALSE(fs::exists(dir.file("0000fff4.su0")));

  const run_result next = run_in(dir.path(), {.args = {"--unpack"}, .capture = beside});
  EXPECT_EQ(next.exit_code, 0) << next.output;
  expect_unpacked_lines(next.output, "0000fff3.su0", two);
  expect_only_packets(dir.path());
  expect_each_once(sent, messages_in_packets(dir.path()));
}

// A bundle past a limit (a member whose headers claim 1.5 GB after two good
// packets) beside a full table: it waits like any bundle that does not fit,
// untouched, and a later run with room gives its good packets and keeps it
// as .bad. Cut to the room of a full table it would give none of them.
TEST(Bundles, ABundlePastALimitBesideAFullTableWaitsThenGivesItsPackets) {
  temp_dir dir;
  tally sent;
  std::vector<std::string> order;
  for (int i = 0; i < 3200; i++) {
    const std::string name = testing_support::numbered("", 10000000 + i, ".pkt");
    put_packet(dir.file(name), pkt::header(),
               {testing_support::echo("FIDOTEST", testing_support::numbered("Bare ", i))}, sent);
    order.push_back(name);
  }
  std::vector<bundle_member> members = packet_members("Good", 2, 3, sent);
  const std::vector<bundle_member> good = members;
  tally ignored;
  members.push_back(packet_members("Huge", 1, 1, ignored).front());
  members.back().name = "HUGE.PKT";
  std::string bytes = zip_bytes(members);
  testing_support::declare_size(bytes, "HUGE.PKT", 1500000000u);
  ASSERT_TRUE(pkt::write_file(dir.file("0000fff3.su0"), bytes));
  order.push_back("0000fff3.su0");
  set_ages(dir.path(), order);

  const run_result r = run_in(dir.path(), {.args = {"--unpack"}, .capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(has(r.output, shown("\xFA 0000fff3.su0 does not fit in this run's table: left "
                                  "for the next run\r\n")))
      << r.output;
  EXPECT_EQ(contents(dir.file("0000fff3.su0")), bytes);
  EXPECT_FALSE(fs::exists(dir.file("0000fff3.su0.bad")));

  const run_result next = run_in(dir.path(), {.args = {"--unpack"}, .capture = beside});
  EXPECT_EQ(next.exit_code, 0) << next.output;
  expect_unpacked_lines(next.output, "0000fff3.su0", good);
  EXPECT_TRUE(has(next.output,
                  shown("* 0000fff3.su0 passes a limit (a member over 1 GB): 2 packets before it "
                        "taken, kept as 0000fff3.su0.bad\r\n")))
      << next.output;
  EXPECT_EQ(contents(dir.file("0000fff3.su0.bad")), bytes);
  fs::remove(dir.file("0000fff3.su0.bad"));
  expect_only_packets(dir.path());
  expect_each_once(sent, messages_in_packets(dir.path()));
}

// A bundle of more members than the table is past a limit and goes to .bad
// whatever a run takes of it; with a packet already waiting, it takes the
// packets that fit rather than wait for a room that never comes.
TEST(Bundles, ABundleOfMoreMembersThanTheTableTakesWhatFitsAndIsKeptAsBad) {
  temp_dir dir;
  tally sent;
  waiting_packet(dir, "10000000.pkt", "Waiting", sent);
  std::vector<bundle_member> members = packet_members("Many", 3201, 1, sent);
  // The two that cannot fit stay in the .bad alone.
  tally late;
  count_messages({members[3199], members[3200]}, late);
  for (const auto& [message, n] : late) {
    if ((sent[message] -= n) == 0) sent.erase(message);
  }
  const std::string bytes = zip_bytes(members, {.deflate = false});
  ASSERT_TRUE(pkt::write_file(dir.file("0000fff3.su0"), bytes));
  set_ages(dir.path(), {"10000000.pkt", "0000fff3.su0"});

  const run_result r = run_in(dir.path(), {.args = {"--unpack"}, .capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(
      has(r.output, shown("* 0000fff3.su0 passes a limit (more than 3200 members): 3199 packets "
                          "before it taken, kept as 0000fff3.su0.bad\r\n")))
      << r.output;
  EXPECT_EQ(contents(dir.file("0000fff3.su0.bad")), bytes);
  fs::remove(dir.file("0000fff3.su0.bad"));
  expect_only_packets(dir.path());
  expect_each_once(sent, messages_in_packets(dir.path()));
}

// Another process holds the bundle locked (a mailer still receiving it,
// say): the run leaves it as it is, and the run after the lock is gone
// unpacks it.
TEST(Bundles, ABundleLockedByAnotherProcessWaitsForALaterRun) {
  temp_dir dir;
  tally sent;
  waiting_packet(dir, "00000001.pkt", "Waiting", sent);
  tally in_bundle;
  const std::vector<bundle_member> packets = packet_members("Locked", 2, 3, in_bundle);
  const std::string bundle = zip_bytes(packets);
  ASSERT_TRUE(pkt::write_file(dir.file("0000fff3.su0"), bundle));
  set_ages(dir.path(), {"0000fff3.su0", "00000001.pkt"});

  const int fd = open(dir.file("0000fff3.su0").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  const run_result r = run_in(dir.path(), {.args = {"--unpack"}, .capture = beside});
  close(fd);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(has(r.output,
                  shown("\xFA 0000fff3.su0 is held by another process: left for a later run\r\n")))
      << r.output;
  EXPECT_EQ(contents(dir.file("0000fff3.su0")), bundle);
  expect_each_once(sent, messages_in_packets(dir.path()));

  const run_result later = run_in(dir.path(), {.args = {"--unpack"}, .capture = beside});
  EXPECT_EQ(later.exit_code, 0) << later.output;
  expect_unpacked_lines(later.output, "0000fff3.su0", packets);
  count_messages(packets, sent);
  expect_only_packets(dir.path());
  expect_each_once(sent, messages_in_packets(dir.path()));
}

}  // namespace
