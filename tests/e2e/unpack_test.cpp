// End to end: --unpack over ZIP bundles beside bare packets, and the
// bundles an interrupted run was unpacking taken up by the next run. The
// bundles are made with libarchive's writer, as a mailer's archiver would.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/bundles.h"
#include "tests/support/crash_inbound.h"
#include "tests/support/inbound.h"
#include "tests/support/process.h"
#include "tools/pktwriter.h"

namespace {

using testing_support::capture_to;
using testing_support::contents;
using testing_support::expect_each_once;
using testing_support::has;
using testing_support::is_packet_name;
using testing_support::listing;
using testing_support::messages_in_packets;
using testing_support::numbered;
using testing_support::put_packet;
using testing_support::run_in;
using testing_support::run_result;
using testing_support::set_ages;
using testing_support::snapshot;
using testing_support::temp_dir;

using counts = std::map<std::string, int>;

const char* const bundles[] = {"0000fff3.su0", "00F1A5B2.MO1"};

// Writes the ZIP archive `path` of the files `names` of `dir`, deflated,
// under the names they have there.
void write_zip(const std::string& path, const std::string& dir,
               const std::vector<std::string>& names) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const std::string& name : names) {
    const std::string bytes = contents(dir + "/" + name);
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    archive_write_header(a, e);
    archive_write_data(a, bytes.data(), bytes.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Netmail from `node`, `n` messages, each its own.
std::vector<pkt::message> mail(int node, int n) {
  std::vector<pkt::message> out;
  for (int i = 0; i < n; i++) {
    pkt::message m;
    m.orignode = static_cast<uint16_t>(node);
    m.subject = numbered("Mail ", node * 100 + i);
    m.body = numbered("Body of ", node * 100 + i, "\r");
    out.push_back(m);
  }
  return out;
}

// Three bare packets, and two bundles of three packets each; `sent` counts
// every message.
void make_inbound(const temp_dir& dir, counts& sent) {
  int node = 1;
  for (int i = 0; i < 3; i++, node++) {
    put_packet(dir.file(numbered("BARE", i, ".PKT")), pkt::header(), mail(node, 4), sent);
  }
  for (const char* bundle : bundles) {
    temp_dir staging;
    std::vector<std::string> names;
    for (int i = 0; i < 3; i++, node++) {
      names.push_back(numbered("M", node, ".PKT"));
      put_packet(staging.file(names.back()), pkt::header(), mail(node, 5), sent);
    }
    write_zip(dir.file(bundle), staging.path(), names);
  }
  set_ages(dir.path(), listing(dir.path()));
}

// The names of `dir` that are not packets.
std::vector<std::string> others(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& name : listing(dir)) {
    if (!is_packet_name(name)) out.push_back(name);
  }
  return out;
}

run_result vorn(const temp_dir& dir, std::vector<std::string> args,
                std::vector<std::string> env = {}) {
  return run_in(dir.path(), {.program = env.empty() ? testing_support::vorn_binary()
                                                    : std::string(VORN_CRASHTEST_BINARY),
                             .args = std::move(args),
                             .env = std::move(env),
                             .capture = capture_to::beside_dir});
}

TEST(Unpack, MergesEveryMessageOfTheBundlesOnce) {
  temp_dir dir;
  counts sent;
  make_inbound(dir, sent);
  const run_result r = vorn(dir, {"--unpack"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(has(r.output, "0000fff3.su0: 3 packets, ")) << r.output;
  EXPECT_TRUE(has(r.output, "    M7.PKT as ")) << r.output;
  expect_each_once(sent, messages_in_packets(dir.path()));
  EXPECT_EQ(others(dir.path()), std::vector<std::string>{});
}

TEST(Unpack, LeavesBundlesAloneWithoutTheSwitch) {
  temp_dir dir;
  counts sent;
  make_inbound(dir, sent);
  const std::string first = contents(dir.file(bundles[0]));
  const std::string second = contents(dir.file(bundles[1]));
  const run_result r = vorn(dir, {});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(contents(dir.file(bundles[0])), first);
  EXPECT_EQ(contents(dir.file(bundles[1])), second);
  EXPECT_EQ(messages_in_packets(dir.path()).size(), 12u);  // the bare packets' alone
}

TEST(Unpack, DryRunChangesNoFile) {
  temp_dir dir;
  counts sent;
  make_inbound(dir, sent);
  const auto before = snapshot(dir.path());
  const run_result r = vorn(dir, {"--dry-run", "--unpack"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(has(r.output, "00F1A5B2.MO1: 3 packets, ")) << r.output;
  EXPECT_TRUE(has(r.output, " bytes would be unpacked (dry run: not merged)")) << r.output;
  EXPECT_EQ(snapshot(dir.path()), before);
}

// A run killed at a step of its unpacking, what it must have left there,
// and the run after it, with --unpack or without: the take-up of what an
// interrupted run left runs either way.
struct interruption {
  const char* point;
  const char* left;  // a name the killed run leaves
  const char* gone;  // a name it must not leave ("" for none)
  bool unpack = true;     // the next run is given --unpack
  const char* said = "";  // a line of the next run ("" for none)
};

class UnpackInterrupted : public ::testing::TestWithParam<interruption> {};

// Every message once after the next run: in a packet, or, where the next
// run does not unpack and the killed one committed nothing, in the bundles
// given back under their own spelling, byte for byte as they came.
TEST_P(UnpackInterrupted, NextRunHasEveryMessageOnce) {
  const interruption& c = GetParam();
  temp_dir dir;
  counts sent;
  make_inbound(dir, sent);
  std::map<std::string, std::string> came;
  for (const char* bundle : bundles) came[bundle] = contents(dir.file(bundle));
  const run_result killed =
      vorn(dir, {"--unpack"}, {std::string("VORN_CRASHPOINT=") + c.point});
  ASSERT_NE(killed.signal, 0) << killed.output;
  const auto left = listing(dir.path());
  EXPECT_NE(std::find(left.begin(), left.end(), c.left), left.end()) << c.left;
  if (*c.gone != '\0') {
    EXPECT_EQ(std::find(left.begin(), left.end(), c.gone), left.end()) << c.gone;
  }
  const run_result r = vorn(dir, c.unpack ? std::vector<std::string>{"--unpack"}
                                          : std::vector<std::string>{});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  if (*c.said != '\0') {
    EXPECT_TRUE(has(r.output, c.said)) << r.output;
  }
  const bool committed = std::string(c.point).rfind("unpack/committed", 0) == 0;
  if (!c.unpack && !committed) {
    std::vector<std::string> back;
    for (const auto& [bundle, bytes] : came) {
      back.push_back(bundle);
      EXPECT_TRUE(contents(dir.file(bundle)) == bytes) << bundle << " is not as it came";
      counts held;
      testing_support::count_messages(testing_support::bundle_contents(bytes), held);
      for (const auto& [m, n] : held) sent[m] -= n;
    }
    std::erase_if(sent, [](const auto& m) { return m.second == 0; });
    EXPECT_EQ(others(dir.path()), back);
  } else {
    EXPECT_EQ(others(dir.path()), std::vector<std::string>{});
  }
  expect_each_once(sent, messages_in_packets(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Points, UnpackInterrupted,
    ::testing::Values(
        // Not committed: each bundle of the batch under its .unp name,
        // spelled as it came, members beside it.
        interruption{"unpack/extracted:1", "0000fff3.su0.unp", ""},
        interruption{"unpack/extracted:1", "00F1A5B2.MO1.unp", "00F1A5B2.MO1"},
        interruption{"unpack/extracted:1", "00f1a5b2.mo1.2.pkw", "00f1a5b2.mo1.unp"},
        // Committed, both in one batch: the members alone hold the mail.
        interruption{"unpack/committed:1", "0000fff3.su0.3.pkw", "0000fff3.su0.unp"},
        interruption{"unpack/committed:1", "00f1a5b2.mo1.1.pkw", "00F1A5B2.MO1.unp"},
        // The next run without --unpack: the committed members are read,
        // the bundles not committed get their own spelling back.
        interruption{"unpack/committed:1", "0000fff3.su0.1.pkw", "0000fff3.su0.unp", false,
                     "0000fff3.su0.1.pkw left by an interrupted run, read again as "},
        interruption{"unpack/extracted:1", "00F1A5B2.MO1.unp", "00F1A5B2.MO1", false,
                     "00F1A5B2.MO1.unp left half unpacked by an interrupted run: "
                     "00F1A5B2.MO1 again"}));

// A bundle changed between its survey and its commit point: written again
// whole by a mailer (renamed over it, holding one packet more), or written
// on (its rest after a cut the run took for damage long arrived). The run
// rolls it back: its members go, it gets its name back as it now is, and
// the next run takes what it then holds. Nothing lost, nothing doubled.
struct change_case {
  const char* name;
  bool append;
};
void PrintTo(const change_case& c, std::ostream* os) { *os << c.name; }

class UnpackChanged : public ::testing::TestWithParam<change_case> {};

TEST_P(UnpackChanged, IsGivenBackAndTheNextRunTakesWhatItHoldsOnce) {
  temp_dir dir;
  counts sent;
  make_inbound(dir, sent);
  const std::string name = bundles[0];
  const std::string unp = dir.file(name + ".unp");
  std::string now;   // the bundle as it is to stand once changed
  std::string rest;  // appended at the stop; empty: `now` is renamed over it
  if (GetParam().append) {
    now = contents(dir.file(name));
    const testing_support::member_data last = testing_support::find_member_data(now, "M6.PKT");
    ASSERT_NE(last.offset, std::string::npos);
    const std::size_t cut = last.offset + last.size / 2;
    rest = now.substr(cut);
    ASSERT_TRUE(pkt::write_file(dir.file(name), now.substr(0, cut)));
  } else {
    std::vector<testing_support::bundle_member> members =
        testing_support::bundle_contents(contents(dir.file(name)));
    const std::vector<testing_support::bundle_member> more = {
        {"M99.PKT", pkt::packet_bytes(pkt::header(), mail(99, 5))}};
    testing_support::count_messages(more, sent);
    members.insert(members.end(), more.begin(), more.end());
    now = testing_support::zip_bytes(members);
  }
  set_ages(dir.path(), listing(dir.path()));

  int stops = 0;
  temp_dir aside;
  const run_result changed = run_in(
      dir.path(),
      {.program = VORN_CRASHTEST_BINARY,
       .args = {"--unpack"},
       // The cut bundle is taken for one that stopped arriving long ago.
       .env = {"VORN_STOPPOINT=unpack/extracted:1", testing_support::long_arrived},
       .capture = capture_to::beside_dir,
       .on_stop = [&] {
         stops++;
         if (!rest.empty()) {
           std::ofstream(unp, std::ios::binary | std::ios::app) << rest;
           return;
         }
         ASSERT_TRUE(pkt::write_file(aside.file("new"), now));
         ASSERT_EQ(std::rename(aside.file("new").c_str(), unp.c_str()), 0);
       }});
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(changed.exit_code, 0) << changed.output;
  EXPECT_TRUE(has(changed.output, "* Could not unpack " + name +
                                      ": it changed while it was unpacked; left as it was\n"))
      << changed.output;
  // Back under its name as it now is, no member of it left; the other
  // bundle of the batch was taken.
  EXPECT_EQ(others(dir.path()), std::vector<std::string>{name});
  EXPECT_TRUE(contents(dir.file(name)) == now) << name << " is not the bundle as it was changed";

  const run_result r = vorn(dir, {"--unpack"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  expect_each_once(sent, messages_in_packets(dir.path()));
  EXPECT_EQ(others(dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Bundles, UnpackChanged,
                         ::testing::Values(change_case{"Replaced", false},
                                           change_case{"Appended", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A run killed after the commit of a bundle of many members: the next run
// takes every one of them up as a packet, once each, beside a bundle the
// killed run had not reached yet.
TEST(Unpack, TakeUpOfManyCommittedMembersReadsEachOnce) {
  temp_dir dir;
  counts sent;
  constexpr int many = 600;  // more than a batch holds: committed alone
  {
    temp_dir staging;
    std::vector<std::string> names;
    for (int i = 0; i < many; i++) {
      names.push_back(numbered("", 10000000 + i, ".PKT"));
      put_packet(staging.file(names.back()), pkt::header(), mail(1000 + i, 1), sent);
    }
    write_zip(dir.file("0000aaa1.we0"), staging.path(), names);
    names.clear();
    for (int i = 0; i < 3; i++) {
      names.push_back(numbered("M", i, ".PKT"));
      put_packet(staging.file(names.back()), pkt::header(), mail(1 + i, 2), sent);
    }
    write_zip(dir.file("0000aaa2.we0"), staging.path(), names);
  }
  set_ages(dir.path(), {"0000aaa1.we0", "0000aaa2.we0"});
  const run_result killed = vorn(dir, {"--unpack"}, {"VORN_CRASHPOINT=unpack/committed:1"});
  ASSERT_NE(killed.signal, 0) << killed.output;
  ASSERT_EQ(others(dir.path()).size(), many + 1u);  // the members, the bundle not reached

  const run_result r = vorn(dir, {"--unpack"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = r.output.find(" left by an interrupted run, read again as ", at)) !=
                           std::string::npos;
       at++) {
    lines++;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(many)) << r.output;
  EXPECT_TRUE(has(r.output, "0000aaa2.we0: 3 packets, ")) << r.output;
  expect_each_once(sent, messages_in_packets(dir.path()));
  EXPECT_EQ(others(dir.path()), std::vector<std::string>{});
}

TEST(Unpack, FailedWriteLeavesTheBundleAsItWas) {
  temp_dir dir;
  counts sent;
  make_inbound(dir, sent);
  const std::string first = contents(dir.file(bundles[0]));
  const std::string second = contents(dir.file(bundles[1]));
  // No file may grow past 300 bytes: every member is larger.
  const run_result failed =
      run_in(dir.path(),
             {.args = {"--unpack"}, .capture = capture_to::beside_dir, .file_size_limit = 300});
  EXPECT_TRUE(has(failed.output, "* Could not unpack 0000fff3.su0: ")) << failed.output;
  EXPECT_EQ(contents(dir.file(bundles[0])), first);
  // The other bundle of the batch is given back too, under its own spelling.
  EXPECT_EQ(contents(dir.file(bundles[1])), second);
  const run_result r = vorn(dir, {"--unpack"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  expect_each_once(sent, messages_in_packets(dir.path()));
  EXPECT_EQ(others(dir.path()), std::vector<std::string>{});
}

TEST(Unpack, FewOpenFilesEndTheBatchEarlyAndLoseNothing) {
  temp_dir dir;
  counts sent;
  // More members than the process may hold open at once.
  int node = 1;
  for (const char* bundle : {"0000aaa1.we0", "0000aaa2.we0", "0000aaa3.we0", "0000aaa4.we0"}) {
    temp_dir staging;
    std::vector<std::string> names;
    for (int i = 0; i < 8; i++, node++) {
      names.push_back(numbered("M", node, ".PKT"));
      put_packet(staging.file(names.back()), pkt::header(), mail(node, 2), sent);
    }
    write_zip(dir.file(bundle), staging.path(), names);
  }
  set_ages(dir.path(), listing(dir.path()));
  const run_result r =
      run_in(dir.path(),
             {.args = {"--unpack"}, .capture = capture_to::beside_dir, .open_files_limit = 40});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_FALSE(has(r.output, "Could not unpack")) << r.output;
  expect_each_once(sent, messages_in_packets(dir.path()));
  EXPECT_EQ(others(dir.path()), std::vector<std::string>{});
}

// A run that may open 16 files, beside more bundles than it may hold open
// at once: the bundles it opened ahead must not keep it from writing the
// members of the one it takes, nor the bundles of its batch from syncing
// them. Every run takes at least one bundle, and runs enough take them all,
// each message once.
struct scarce_case {
  const char* name;
  int limit_bundles;  // past a limit before any packet: kept as .bad, nothing taken
};
void PrintTo(const scarce_case& c, std::ostream* os) { *os << c.name; }

class FewOpenFiles : public ::testing::TestWithParam<scarce_case> {};

TEST_P(FewOpenFiles, EveryRunTakesABundle) {
  temp_dir dir;
  counts sent;
  std::vector<std::string> order;
  int node = 1;
  const auto packets_bundle = [&](const std::string& name) {
    temp_dir staging;
    std::vector<std::string> packets;
    for (int i = 0; i < 2; i++, node++) {
      packets.push_back(numbered("M", node, ".PKT"));
      put_packet(staging.file(packets.back()), pkt::header(), mail(node, 2), sent);
    }
    write_zip(dir.file(name), staging.path(), packets);
    order.push_back(name);
  };
  for (int b = 0; b < 20; b++) packets_bundle(numbered("0000b", 100 + b, ".we0"));
  // Each holds its file in the batch, with no member to sync and close.
  std::vector<std::string> bad;
  for (int b = 0; b < GetParam().limit_bundles; b++) {
    std::string zip = testing_support::zip_bytes({{"HUGE.PKT", std::string(100, 'x')}});
    testing_support::declare_size(zip, "HUGE.PKT", 1500000000u);
    order.push_back(numbered("0000c", 100 + b, ".we0"));
    bad.push_back(order.back() + ".bad");
    ASSERT_TRUE(pkt::write_file(dir.file(order.back()), zip));
  }
  for (int b = 0; b < 10; b++) packets_bundle(numbered("0000d", 100 + b, ".we0"));
  set_ages(dir.path(), order);
  std::size_t left = order.size();
  for (std::size_t run = 1; run <= order.size() && left > bad.size(); run++) {
    const run_result r = run_in(dir.path(), {.args = {"--unpack"},
                                             .capture = capture_to::beside_dir,
                                             .open_files_limit = 16});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    std::size_t now = 0;
    for (const std::string& name : others(dir.path())) now += name.ends_with(".we0") ? 1 : 0;
    EXPECT_LT(now + bad.size(), left) << "run " << run << " took no bundle:\n" << r.output;
    if (now + bad.size() >= left) break;
    left = now + bad.size();
  }
  std::vector<std::string> kept = others(dir.path());
  std::sort(kept.begin(), kept.end());
  std::sort(bad.begin(), bad.end());
  EXPECT_EQ(kept, bad) << testing::PrintToString(kept);
  expect_each_once(sent, messages_in_packets(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Unpack, FewOpenFiles,
    ::testing::Values(scarce_case{"BundlesOfPackets", 0},
                      // More than the descriptors left: the batch that holds
                      // them all needs one more for its sync.
                      scarce_case{"BundlesThatHoldTheirFileAndNoMember", 12}),
    [](const ::testing::TestParamInfo<scarce_case>& info) { return std::string(info.param.name); });

TEST(Unpack, BundleWhoseMemberIsNoPacketIsGivenBackWhole) {
  temp_dir dir;
  counts sent;
  make_inbound(dir, sent);
  // Named as a packet, so that only its bytes tell: they are found out
  // while it is unpacked beside the good bundles of its batch.
  const char* odd = "0000AAAA.TU1";
  {
    temp_dir staging;
    std::ofstream(staging.file("X.PKT"), std::ios::binary) << std::string(200, 'y');
    write_zip(dir.file(odd), staging.path(), {"X.PKT"});
  }
  const std::string bytes = contents(dir.file(odd));
  const run_result r = vorn(dir, {"--unpack"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(has(r.output, "* 0000AAAA.TU1 holds X.PKT, not a packet: left untouched"))
      << r.output;
  EXPECT_EQ(contents(dir.file(odd)), bytes);
  expect_each_once(sent, messages_in_packets(dir.path()));
  EXPECT_EQ(others(dir.path()), std::vector<std::string>{odd});
}

}  // namespace
