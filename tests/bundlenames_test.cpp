// The names of bundles and of the files made while one is unpacked.
#include "app/bundles/bundlenames.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The expected answer stands beside each name, so a new rule for names needs only a new row in the
// list below.
struct namecase {
  const char* name;
  bool bundle;
};

class BundleName : public ::testing::TestWithParam<namecase> {};

TEST_P(BundleName, KnowsABundleByName) {
  EXPECT_EQ(is_bundle_name(GetParam().name), GetParam().bundle) << GetParam().name;
}

// The accepted names are eight hex digits, a dot, the first two letters of a weekday and one
// letter or digit, in either letter case. The refused ones break some part of that: g is no hex
// digit, seven or nine digits are the wrong length, xx is no day, _ is no last character.
INSTANTIATE_TEST_SUITE_P(
    Names, BundleName,
    ::testing::Values(namecase{"0000fff3.su0", true}, namecase{"00F1A5B2.MO1", true},
                      namecase{"abcdef01.We9", true}, namecase{"12345678.thz", true},
                      namecase{"12345678.frA", true}, namecase{"12345678.sa_", false},
                      namecase{"12345678.xx0", false}, namecase{"1234567g.mo0", false},
                      namecase{"1234567.mo0", false}, namecase{"123456789.mo0", false},
                      namecase{"12345678.mo", false}, namecase{"12345678.mo00", false},
                      namecase{"12345678-mo0", false}, namecase{"12345678.pkt", false},
                      namecase{"12345678.mo0.unp", false}, namecase{"", false}));

TEST(BundleNames, MembersAndUnpackingTellTheirBundle) {
  EXPECT_EQ(unpacking_name("0000fff3.su0"), "0000fff3.su0.unp");
  EXPECT_EQ(member_name("0000fff3.su0", 12), "0000fff3.su0.12.pkw");
  EXPECT_EQ(damaged_name("0000fff3.su0"), "0000fff3.su0.bad");
  // The way back takes either letter case and gives the bundle's name in the case it came in.
  EXPECT_EQ(bundle_of_unpacking("0000FFF3.SU0.UNP"), "0000FFF3.SU0");
  EXPECT_EQ(bundle_of_member("0000fff3.su0.12.pkw"), "0000fff3.su0");
  EXPECT_EQ(bundle_of_member("0000FFF3.SU0.1.PKW"), "0000FFF3.SU0");
}

TEST(BundleNames, RefusesWhatNoRunMade) {
  // A member's number starts at 1, has no leading zero and may not run to ten digits. What stands
  // before it must itself be a bundle name, which 0000fff3.pk0 is not.
  for (const char* name : {"0000fff3.su0.pkw", "0000fff3.su0.0.pkw", "0000fff3.su0.01.pkw",
                           "0000fff3.su0.x.pkw", "0000fff3.pk0.1.pkw", "0000fff3.su0.1.pkt",
                           "0000fff3.su01.pkw", "0000fff3.su0.1234567890.pkw"}) {
    EXPECT_EQ(bundle_of_member(name), "") << name;
  }
  // 0000fff3.unp has the right ending, but what is left without it is no bundle name.
  for (const char* name : {"0000fff3.su0.un", "0000fff3.unp", "0000fff3.xx0.unp", ".unp"}) {
    EXPECT_EQ(bundle_of_unpacking(name), "") << name;
  }
}

}  // namespace
