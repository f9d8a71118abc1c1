// The plain ZIP bundle inflated in one call per member: it takes what
// Debian's zip and libarchive's writer make, byte for byte as libarchive
// reads it, and leaves everything else to libarchive (false), whatever was
// handed over before.
#include "app/bundles/bundlezip.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/bundles/bundlearchive.h"
#include "tests/support/bundles.h"
#include "tests/support/process.h"
#include "tests/support/skip.h"

namespace {

using testing_support::bundle_member;
using testing_support::open_bytes;

struct result {
  bool plain = false;
  std::vector<std::string> members;  // as handed over, also when it then failed
};

// The survey's names and sizes, then the plain path over them.
result inflate(const std::string& zip, bool (*refuse)(std::size_t) = nullptr) {
  open_bytes f(zip);
  const bundle::survey s = bundle::survey_of(f.get(), bundle::kind::zip, true, "PKT", false);
  result r;
  r.plain =
      bundle::inflate_plain_zip(f.get(), static_cast<int64_t>(zip.size()), s.packets, s.sizes,
                                [&](const unsigned char* bytes, std::size_t n) {
                                  r.members.emplace_back(reinterpret_cast<const char*>(bytes), n);
                                  return refuse == nullptr || !refuse(r.members.size());
                                });
  return r;
}

std::vector<std::string> bytes_of(const std::vector<bundle_member>& members) {
  std::vector<std::string> out;
  for (const bundle_member& m : members) {
    if (m.kind == testing_support::member_kind::file) out.push_back(m.bytes);
  }
  return out;
}

std::vector<bundle_member> packets() {
  std::map<std::string, int> sent;
  return testing_support::packet_members("plain", 3, 20, sent);
}

TEST(PlainZip, TakesWhatLibarchivesWriterMakesStoredOrDeflated) {
  for (const bool deflate : {true, false}) {
    std::vector<bundle_member> members = packets();
    members.insert(members.begin() + 1, {"sub/", "", testing_support::member_kind::directory});
    members.push_back({"sub\\4.PKT", members[0].bytes});
    const result r = inflate(testing_support::zip_bytes(members, {.deflate = deflate}));
    EXPECT_TRUE(r.plain) << deflate;
    EXPECT_EQ(r.members, bytes_of(members));
  }
}

TEST(PlainZip, TakesWhatDebiansZipMakes) {
  const testing_support::temp_dir dir;
  std::vector<std::string> files;
  const std::vector<bundle_member> members = packets();
  for (const bundle_member& m : members) {
    files.push_back(dir.file(m.name));
    std::ofstream(files.back(), std::ios::binary) << m.bytes;
  }
  const std::string bundle = dir.file("0000fff3.su0");
  if (!testing_support::debian_zip(bundle, files)) VORN_SKIP("Debian's zip is missing");
  std::ifstream in(bundle, std::ios::binary);
  std::stringstream zip;
  zip << in.rdbuf();
  const result r = inflate(zip.str());
  EXPECT_TRUE(r.plain);
  EXPECT_EQ(r.members, bytes_of(members));
}

// Each of these leaves the bundle to libarchive, which tells damage from a
// member that is no packet and takes what stands before it.
struct unplain {
  const char* what;
  std::string (*make)();
};
void PrintTo(const unplain& c, std::ostream* os) { *os << c.what; }

std::string plain_zip() { return testing_support::zip_bytes(packets()); }

const unplain unplain_cases[] = {
    {"BadCrc",
     [] {
       std::string zip = plain_zip();
       const auto at = testing_support::find_member_data(zip, "2.PKT");
       zip[at.offset + at.size / 2] ^= 1;
       return zip;
     }},
    {"Comment",
     [] {
       std::string zip = plain_zip();
       zip[zip.size() - 2] = 7;  // the end record's comment length
       return zip + "comment";
     }},
    {"LyingSize",
     [] {
       std::string zip = plain_zip();
       testing_support::declare_size(zip, "2.PKT", 70);
       return zip;
     }},
    {"NoPacket",
     [] {
       std::vector<bundle_member> members = packets();
       members[1].bytes = std::string(100, 'x');
       return testing_support::zip_bytes(members);
     }},
    {"LargeMember",
     [] {
       std::vector<bundle_member> members = packets();
       members[1].bytes += std::string(bundle::plain_member_limit, 'x');
       return testing_support::zip_bytes(members);
     }},
    {"Encrypted", [] { return testing_support::zip_bytes(packets(), {.passphrase = "secret"}); }},
};

class PlainZipDeclines : public ::testing::TestWithParam<unplain> {};

TEST_P(PlainZipDeclines, LeavesItToLibarchive) { EXPECT_FALSE(inflate(GetParam().make()).plain); }

INSTANTIATE_TEST_SUITE_P(Bundles, PlainZipDeclines, ::testing::ValuesIn(unplain_cases),
                         [](const auto& info) { return std::string(info.param.what); });

// The survey's names stand for the members: a list that does not match
// the central directory (a member the survey did not take) is not plain.
TEST(PlainZip, DeclinesMembersTheSurveyDidNotList) {
  const std::string zip = plain_zip();
  open_bytes f(zip);
  bundle::survey s = bundle::survey_of(f.get(), bundle::kind::zip, true, "PKT", false);
  const auto none = [](const unsigned char*, std::size_t) { return true; };
  const auto size = static_cast<int64_t>(zip.size());
  EXPECT_TRUE(bundle::inflate_plain_zip(f.get(), size, s.packets, s.sizes, none));
  std::vector<std::string> renamed = s.packets;
  renamed[1] = "other.PKT";
  EXPECT_FALSE(bundle::inflate_plain_zip(f.get(), size, renamed, s.sizes, none));
  s.packets.pop_back();
  s.sizes.pop_back();
  EXPECT_FALSE(bundle::inflate_plain_zip(f.get(), size, s.packets, s.sizes, none));
}

TEST(PlainZip, StopsWhenAMemberIsRefused) {
  const result r = inflate(plain_zip(), [](std::size_t n) { return n == 2; });
  EXPECT_FALSE(r.plain);
  EXPECT_EQ(r.members.size(), 2u);
}

}  // namespace
