// The benchmark sets: the same for the same seed, shaped as promised, and
// made of packets that read back.
#include "tools/generate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "app/scan/dirscan.h"
#include "tests/support/process.h"
#include "tools/pktwriter.h"

namespace {

namespace fs = std::filesystem;
using testing_support::temp_dir;

// Reads each file in binary, so the strings hold the exact bytes on disk. The map sorts by name,
// which makes two results comparable whatever order the directory lists its entries in.
std::map<std::string, std::string> files_of(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    files[e.path().filename().string()] =
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return files;
}

// A failed generation is reported with its error text but does not stop the calling test, which
// gets the report as far as it was filled. The set is always the small one.
gen::report make(const std::string& dir, uint64_t seed, bool damage = false) {
  gen::report r;
  std::string error;
  EXPECT_TRUE(gen::generate(dir, {gen::setsize::small, seed, damage}, r, error)) << error;
  return r;
}

TEST(Generate, SameSeedSameSet) {
  temp_dir a, b, c;
  make(a.path(), 5);
  make(b.path(), 5);
  make(c.path(), 6);
  EXPECT_EQ(files_of(a.path()), files_of(b.path()));
  EXPECT_NE(files_of(a.path()), files_of(c.path()));
}

// Checks the report against the plan, then recounts everything from the files themselves, so a
// report that merely repeats the plan is not enough to pass.
TEST(Generate, SmallSetHasThePlannedShape) {
  temp_dir dir;
  const gen::report r = make(dir.path(), 1);
  const gen::plan p = gen::plan_of(gen::setsize::small);
  EXPECT_EQ(r.packets, p.packets);
  EXPECT_EQ(r.messages, p.messages);

  const std::regex packet_name("[0-9a-f]{8}\\.pkt");
  const std::regex numbered_reply("^Re: [0-9][0-9]: ");
  std::set<uint32_t> signatures;
  std::set<std::string> tags;
  uint32_t messages = 0, netmail = 0, replies = 0, numbered = 0, weekday_first = 0;
  uint64_t bytes = 0;
  for (const auto& [name, content] : files_of(dir.path())) {
    // The area list lies in the same directory and is no packet, so it is left out of the name
    // check and the byte count.
    if (name == "areas.bbs") continue;
    EXPECT_TRUE(std::regex_match(name, packet_name)) << name;
    const auto packet = pkt::parse_packet(content);
    ASSERT_TRUE(packet && packet->terminated) << name;
    // The set keeps one entry for packets with equal signatures, so its size is the number of
    // distinct header groups.
    signatures.insert(header_signature(packet->header));
    bytes += content.size();
    for (const pkt::parsed& m : packet->messages) {
      messages++;
      // A message without an area tag counts as netmail; its empty tag also goes into the set
      // below.
      if (m.area.empty()) netmail++;
      tags.insert(m.area);
      if (m.subject.rfind("Re: ", 0) == 0 || m.subject.rfind("RE: ", 0) == 0) replies++;
      // A numbered reply is counted here and among the replies: "Re: 12: Tossers" raises both.
      if (std::regex_search(m.subject, numbered_reply)) numbered++;
      // Tells the two date forms apart by the third character: "02 Jan 86" has a blank there, "Wed
      // 2 Jan" the last letter of the weekday.
      if (m.date.size() > 3 && m.date[2] != ' ') weekday_first++;
    }
  }
  EXPECT_EQ(messages, p.messages);
  EXPECT_EQ(bytes, r.bytes);
  EXPECT_EQ(signatures.size(), p.groups) << "each link its own header group";
  // Shares are checked as ranges because they vary with the seed. The divisions are whole-number
  // ones: of 1000 messages, 11 to 65 may be netmail.
  EXPECT_GT(netmail, messages / 100);
  EXPECT_LT(netmail, messages / 15);
  EXPECT_GT(replies, messages / 4);
  EXPECT_GT(numbered, 0u);
  EXPECT_GT(weekday_first, 0u);
  bool lower_case_tag = false;
  // The empty check comes first because the netmail entry has no first character to test.
  for (const std::string& tag : tags)
    lower_case_tag |= !tag.empty() && tag[0] >= 'a' && tag[0] <= 'z';
  EXPECT_TRUE(lower_case_tag);
  EXPECT_GT(r.listed, r.areas / 2);
  EXPECT_LT(r.listed, r.areas);
}

TEST(Generate, DamageLeavesJunkAndCutPackets) {
  temp_dir dir;
  const gen::report r = make(dir.path(), 3, true);
  EXPECT_GT(r.junk_packets, 0u);
  EXPECT_GT(r.cut_packets, 0u);
  uint32_t unterminated = 0;
  for (const auto& [name, content] : files_of(dir.path())) {
    if (name == "areas.bbs") continue;
    const auto packet = pkt::parse_packet(content);
    if (!packet || !packet->terminated) unterminated++;
  }
  // Only a lower bound: junk that does not parse, or parses without a terminator, is counted here
  // as well.
  EXPECT_GE(unterminated, r.cut_packets);
}

// The same set as without copies, and beside it about one packet in ten
// again, byte for byte, under a name of its own.
TEST(Generate, CopiesComeAsWholePacketsUnderOtherNames) {
  temp_dir plain, copies;
  make(plain.path(), 4);
  gen::report r;
  std::string error;
  // The fourth option asks for copies. Seed and size match the plain set, so any difference
  // between the directories comes from that option alone.
  ASSERT_TRUE(gen::generate(copies.path(), {gen::setsize::small, 4, false, true}, r, error))
      << error;
  const auto without = files_of(plain.path());
  std::map<std::string, int> packets;
  // Keyed by content, so a copy can be recognised although its name is new.
  for (const auto& [name, content] : without) packets[content]++;
  uint32_t again = 0, copied = 0;
  for (const auto& [name, content] : files_of(copies.path())) {
    if (without.count(name) != 0) {
      EXPECT_EQ(without.at(name), content) << name;
      continue;
    }
    // Must end the test on failure, since the next lines dereference the parsed packet without
    // checking it.
    ASSERT_EQ(packets.count(content), 1u) << name << " is no packet of the set";
    again++;
    copied += static_cast<uint32_t>(pkt::parse_packet(content)->messages.size());
  }
  EXPECT_EQ(again, r.copy_packets);
  EXPECT_EQ(copied, r.copied);
  // The reported share of copied messages must lie between a twentieth and a fifth: for 1000
  // messages, 51 to 199.
  EXPECT_GT(r.copied, r.messages / 20);
  EXPECT_LT(r.copied, r.messages / 5);
}

TEST(Generate, SamplePacketReadsBack) {
  const auto packet = pkt::parse_packet(gen::sample_packet(9, 100));
  ASSERT_TRUE(packet);
  EXPECT_TRUE(packet->terminated);
  EXPECT_EQ(packet->messages.size(), 100u);
}

}  // namespace
