// End to end: mail made by a sender to fool the run. A message made to
// share another's digest is not taken for a copy of it; echomail whose tag
// is made to share a listed tag's CRC-32 does not pass the area filter.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/base/crc_32.h"
#include "tests/support/inbound.h"
#include "tests/support/process.h"
#include "tools/pktwriter.h"

namespace {

namespace fs = std::filesystem;
using testing_support::capture_to;
using testing_support::echo;
using testing_support::has;
using testing_support::messages_in_packets;
using testing_support::run_in;
using testing_support::run_result;
using testing_support::temp_dir;

// ---- a message that shares the digest of one written before ---------------

struct ForgedCopyCase {
  const char* what;
  int fillers;     // messages after the first in its packet; 3,300 make
                   //   the index flush between the first and the second
  bool samebytes;  // the second message is a copy of the first
};

class ForgedCopy : public ::testing::TestWithParam<ForgedCopyCase> {};

// The run is the test build whose digest is the same for every message: only
// the bytes tell two messages apart. The first packet holds a message and
// the fillers, the newer second one a message of the same size, a copy of
// that first message or one differing from it in one byte.
TEST_P(ForgedCopy, OnlyTheSameBytesMakeACopy) {
  const ForgedCopyCase& c = GetParam();
  temp_dir dir;
  pkt::message first = echo("FIDOTEST", "Forged");
  first.body = "The text the sender wrote first.\r";
  pkt::message second = first;
  if (!c.samebytes) second.body[4] = 'T';
  std::vector<pkt::message> packet = {first};
  for (int i = 0; i < c.fillers; i++) {
    // In the reverse of their order in the output: each flush moves them.
    packet.push_back(echo("FIDOTEST", testing_support::numbered("S", 200000 - i)));
  }
  std::map<std::string, int> sent;
  testing_support::put_packet(dir.file("00000001.pkt"), pkt::header(), packet, sent);
  testing_support::put_packet(dir.file("00000002.pkt"), pkt::header(), {second}, sent);
  testing_support::set_ages(dir.path(), {"00000001.pkt", "00000002.pkt"});

  const run_result r =
      run_in(dir.path(), {.program = VORN_SAMEDIGEST_BINARY, .capture = capture_to::beside_dir});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const std::map<std::string, int> after = messages_in_packets(dir.path());
  int missing = 0, twice = 0;
  for (const auto& [bytes, count] : sent) {
    const auto found = after.find(bytes);
    missing += found == after.end();
    twice += found != after.end() && found->second > 1;
  }
  EXPECT_EQ(missing, 0) << "messages lost";
  EXPECT_EQ(twice, 0) << "messages written more than once";
  EXPECT_EQ(after.size(), sent.size()) << "messages nobody sent";
  EXPECT_EQ(has(r.output, "duplicates: 1 dropped."), c.samebytes) << r.output;
  if (c.fillers > 3250) {
    EXPECT_TRUE(has(r.output, "3250 msgs: ")) << "the index flushed between them\n" << r.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Forged, ForgedCopy,
                         ::testing::Values(ForgedCopyCase{"copy after a flush", 3300, true},
                                           ForgedCopyCase{"other bytes after a flush", 3300, false},
                                           ForgedCopyCase{"copy in the same flush", 10, true},
                                           ForgedCopyCase{"other bytes in the same flush", 10,
                                                          false}),
                         [](const ::testing::TestParamInfo<ForgedCopyCase>& info) {
                           std::string name;
                           for (const char* p = info.param.what; *p != '\0'; p++) {
                             if (*p != ' ') name += *p;
                           }
                           return name;
                         });

// A dry run writes nothing it could read back: there the digest decides, and
// with the test build's digest every message after the first flush that has
// the size of one before it counts as a copy. (This also shows that the
// test build's digest is the one in use.) Nothing in the directory changes.
TEST(Forged, ADryRunTakesTheDigestsWord) {
  temp_dir dir;
  std::vector<pkt::message> packet;
  for (int i = 0; i < 3300; i++) {
    packet.push_back(echo("FIDOTEST", testing_support::numbered("S", 200000 - i)));
  }
  ASSERT_TRUE(pkt::write_packet(dir.file("00000001.pkt"), pkt::header(), packet));
  const auto before = testing_support::snapshot(dir.path());
  const run_result r = run_in(dir.path(), {.program = VORN_SAMEDIGEST_BINARY,
                                           .args = {"--dry-run"},
                                           .capture = capture_to::beside_dir});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(has(r.output, "duplicates: 50 ")) << r.output;
  EXPECT_EQ(testing_support::snapshot(dir.path()), before);
}

// ---- a tag that shares the CRC-32 of a listed tag -------------------------

struct ForgedTagCase {
  const char* tag;
  bool passes;
};

class ForgedTag : public ::testing::TestWithParam<ForgedTagCase> {};

// AREAS.BBS lists LINUX alone. Echomail of the tested tag comes beside a
// message of LINUX; what the filter drops is kept in the .flt.
TEST_P(ForgedTag, PassesTheFilterOnlyByItsBytes) {
  const ForgedTagCase& c = GetParam();
  ASSERT_EQ(crc_str("EVIL.316.R+}Q"), crc_str("LINUX"));
  temp_dir dir;
  ASSERT_TRUE(pkt::write_file(dir.file("areas.bbs"), "My areas\r\n/fido/linux LINUX 1:1/1\r\n"));
  const pkt::message listed = echo("LINUX", "listed");
  const pkt::message tested = echo(c.tag, "tested");
  ASSERT_TRUE(pkt::write_packet(dir.file("00000001.pkt"), pkt::header(), {listed, tested}));

  const run_result r =
      run_in(dir.path(), {.args = {"--keep-filtered"}, .capture = capture_to::beside_dir});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  std::map<std::string, int> merged = messages_in_packets(dir.path());
  std::map<std::string, int> expected = {{pkt::message_bytes(listed), 1}};
  if (c.passes) expected[pkt::message_bytes(tested)]++;
  EXPECT_EQ(merged, expected) << r.output;
  const auto kept = pkt::read_packet(dir.file("00000001.flt"));
  EXPECT_EQ(kept.has_value(), !c.passes) << r.output;
  if (kept) {
    ASSERT_EQ(kept->messages.size(), 1u);
    EXPECT_EQ(kept->messages[0].bytes, pkt::message_bytes(tested));
  }
}

INSTANTIATE_TEST_SUITE_P(Forged, ForgedTag,
                         ::testing::Values(ForgedTagCase{"LINUX", true},
                                           ForgedTagCase{"linux", true},
                                           ForgedTagCase{"EVIL.316.R+}Q", false},
                                           ForgedTagCase{"evil.316.r+}q", false},
                                           ForgedTagCase{"LINUX.316", false}));

}  // namespace
