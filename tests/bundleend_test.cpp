// Where a bundle ends. An LHA archive is whole only when its headers,
// walked from its first byte, end at the end mark and the mark is its last
// byte: a file cut where a 0 byte happens to fall is not. A ZIP archive
// whose central directory lists more entries than a run takes is read
// member by member from its local headers, never by loading the directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "app/bundles/bundlearchive.h"
#include "tests/support/bundles.h"
#include "tests/support/handmade.h"
#include "tests/support/inbound.h"

namespace {

using testing_support::bundle_member;
using testing_support::crowded_case;
using testing_support::open_bytes;
using testing_support::string_sink;

bool lha_whole(const std::string& bytes) {
  open_bytes f(bytes);
  return bundle::complete(f.get(), bundle::kind::lha);
}

std::vector<bundle_member> packets(const std::string& tag, int count) {
  std::map<std::string, int> ignored;
  return testing_support::packet_members(tag, count, 2, ignored);
}

struct lha_case {
  const char* name;
  int level;
  bool extended;  // extended headers besides the name
};
void PrintTo(const lha_case& c, std::ostream* os) { *os << c.name; }

class LhaWhole : public ::testing::TestWithParam<lha_case> {};

// The archive is read back whole by libarchive (the test's own writer is
// right); it is whole, and cut at any byte (packets hold many 0 bytes,
// headers some) it is not, nor with anything after its end mark.
TEST_P(LhaWhole, OnlyWhenItsHeadersEndAtTheEndMarkAtItsLastByte) {
  const std::vector<bundle_member> members = packets("Lha", 3);
  const std::string whole =
      testing_support::lha_archive(members, GetParam().level, GetParam().extended);
  const std::vector<bundle_member> back = testing_support::bundle_contents(whole);
  ASSERT_EQ(back.size(), members.size());
  for (std::size_t i = 0; i < back.size(); i++) {
    EXPECT_EQ(back[i].name, members[i].name);
    EXPECT_EQ(back[i].bytes, members[i].bytes);
  }
  EXPECT_TRUE(lha_whole(whole));
  int at_zero = 0;
  for (std::size_t cut = 0; cut < whole.size(); cut++) {
    if (cut > 0 && whole[cut - 1] == '\0') at_zero++;
    EXPECT_FALSE(lha_whole(whole.substr(0, cut))) << "cut after " << cut << " bytes";
  }
  EXPECT_GT(at_zero, 100);
  for (const std::string& after :
       {std::string(1, '\0'), std::string("\x1A"), std::string(3, 'x')}) {
    EXPECT_FALSE(lha_whole(whole + after)) << testing::PrintToString(after);
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, LhaWhole,
                         ::testing::Values(lha_case{"Level0", 0, false},
                                           lha_case{"Level1", 1, false},
                                           lha_case{"Level1Extended", 1, true},
                                           lha_case{"Level2", 2, false},
                                           lha_case{"Level2Extended", 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The bundle jlha-utils made: whole, and no cut of it is.
TEST(LhaWholeFixture, IsWholeAndNoCutOfItIs) {
  const std::string f = testing_support::contents(VORN_SOURCE_DIR "/tests/data/0000abcd.fr0");
  EXPECT_TRUE(lha_whole(f));
  for (std::size_t cut = 0; cut < f.size(); cut++) {
    EXPECT_FALSE(lha_whole(f.substr(0, cut))) << "cut after " << cut << " bytes";
  }
}

// Headers that cannot be walked: of a level not read, a method that is
// none, a size that ends inside the header: the archive is not whole.
TEST(LhaWholeFixture, AHeaderThatCannotBeWalkedIsNotWhole) {
  const std::string good = testing_support::lha_archive(packets("Odd", 2), 0);
  ASSERT_TRUE(lha_whole(good));
  std::string level3 = good, method = good, small = good;
  level3[20] = 3;
  method[3] = 'x';
  small[0] = 5;
  for (const std::string& bad : {level3, method, small}) EXPECT_FALSE(lha_whole(bad));
}

class CrowdedDirectory : public ::testing::TestWithParam<crowded_case> {};

// Five members, and a central directory of more entries than the cap: the
// survey reads the members' own headers in order and stops after them at
// the cap, whatever the end record says; the members it lists are
// inflated as they are, once each.
TEST_P(CrowdedDirectory, IsReadFromTheLocalHeadersAndPassesTheMemberLimit) {
  const crowded_case& c = GetParam();
  const std::vector<bundle_member> members = packets("Crowded", 5);
  const std::string zip = testing_support::crowded_zip(members, c.entries, c.zip64, c.told);
  open_bytes f(zip);
  ASSERT_TRUE(bundle::complete(f.get(), bundle::kind::zip));
  for (const bool peek : {false, true}) {
    const bundle::survey s = bundle::survey_of(f.get(), bundle::kind::zip, true, "PKT", peek);
    EXPECT_EQ(s.what, bundle::survey::take);
    EXPECT_EQ(s.packets, (std::vector<std::string>{"1.PKT", "2.PKT", "3.PKT", "4.PKT", "5.PKT"}));
    EXPECT_EQ(s.stop, "more than 3200 members");
    EXPECT_TRUE(s.limit);
  }
  bundle::extractor x(f.get(), bundle::kind::zip, true, static_cast<int64_t>(zip.size()));
  for (const bundle_member& m : members) {
    string_sink out;
    int64_t written = 0;
    ASSERT_EQ(x.next(out, written), 0) << m.name << ": " << x.stop();
    EXPECT_EQ(out.bytes, m.bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Entries, CrowdedDirectory,
                         ::testing::Values(crowded_case{"OneOverTheCap", 3201, false, 0},
                                           crowded_case{"ManyWithZip64", 100000, true, 0},
                                           crowded_case{"EndRecordSaysFive", 100000, false, 5},
                                           crowded_case{"Zip64SaysFive", 100000, true, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// Some writers always add a ZIP64 end record, and give the counts, the
// directory's size and its offset there alone (0xFFFF and 0xFFFFFFFF in the
// end record): a bundle of five members so is not crowded, and whole.
TEST(CrowdedDirectoryNot, AZip64BundleOfFewEntries) {
  const std::vector<bundle_member> members = packets("Zip64", 5);
  std::string zip = testing_support::crowded_zip(members, members.size(), true);
  for (const bool sentinels : {false, true}) {
    if (sentinels) zip.replace(zip.size() - 10, 8, std::string(8, '\xFF'));
    open_bytes f(zip);
    ASSERT_TRUE(bundle::complete(f.get(), bundle::kind::zip));
    const bundle::survey s = bundle::survey_of(f.get(), bundle::kind::zip, true, "PKT", true);
    EXPECT_EQ(s.packets.size(), 5u) << sentinels;
    EXPECT_EQ(s.stop, "") << sentinels;
  }
}

}  // namespace
