// Reading bundles: archives made here with libarchive's writer, good,
// damaged, cut short and hostile, surveyed and inflated from a stream.
#include "app/bundles/bundlearchive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/bundles/bundleinflate.h"
#include "tests/support/bundles.h"
#include "tests/support/handmade.h"
#include "tools/pktwriter.h"

namespace {

using testing_support::open_bytes;
using testing_support::string_sink;

struct member {
  std::string name;
  std::string bytes;
  unsigned type = AE_IFREG;  // AE_IFLNK: `bytes` is the link's target
};

// A ZIP archive of `members`; stored, not deflated, unless `deflate`.
std::string zip_of(const std::vector<member>& members, bool deflate = false) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_format_option(a, "zip", "compression", deflate ? "deflate" : "store");
  // Room for every member stored, with its headers.
  std::size_t room = 1 << 20;
  for (const member& m : members) room += m.bytes.size() + 2 * m.name.size() + 256;
  std::vector<char> out(room);
  std::size_t used = 0;
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const member& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, 0644);
    if (m.type == AE_IFLNK) {
      archive_entry_set_symlink(e, m.bytes.c_str());
    } else {
      archive_entry_set_size(e, static_cast<la_int64_t>(m.bytes.size()));
    }
    archive_write_header(a, e);
    if (m.type == AE_IFREG) archive_write_data(a, m.bytes.data(), m.bytes.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(out.data(), used);
}

std::string packet(const std::string& subject, std::size_t body = 100) {
  pkt::message m;
  m.subject = subject;
  m.body = std::string(body, 'x') + "\r";
  return pkt::packet_bytes(pkt::header(), {m});
}

// Marks every member as encrypted, in its local and its central header.
std::string encrypted(std::string zip) {
  for (const auto& [sig, flags] : {std::pair{"PK\3\4", 6}, std::pair{"PK\1\2", 8}}) {
    for (std::size_t p = zip.find(sig); p != std::string::npos; p = zip.find(sig, p + 4)) {
      zip[p + flags] = static_cast<char>(zip[p + flags] | 1);
    }
  }
  return zip;
}

// Gives every member the file type and permission bits `mode` in its
// central header, where a Unix archiver keeps them.
std::string with_mode(std::string zip, unsigned mode) {
  for (std::size_t p = zip.find("PK\1\2"); p != std::string::npos; p = zip.find("PK\1\2", p + 4)) {
    zip[p + 40] = static_cast<char>(mode & 0xFF);
    zip[p + 41] = static_cast<char>(mode >> 8);
  }
  return zip;
}

std::string as_device(std::string zip) { return with_mode(std::move(zip), AE_IFCHR | 0644); }

// As the dry run surveys: each member's first bytes are looked at too.
bundle::survey survey(const std::string& zip, bool whole = true) {
  open_bytes s(zip);
  EXPECT_EQ(bundle::complete(s.get(), bundle::kind::zip), whole);
  return bundle::survey_of(s.get(), bundle::kind::zip, whole, "PKT", true);
}

// How the members are had: inflated as they are written, or ahead on the
// second thread and handed over.
enum class way { streamed, ahead };
void PrintTo(way w, std::ostream* os) { *os << (w == way::streamed ? "streamed" : "ahead"); }
constexpr way both_ways[] = {way::streamed, way::ahead};
constexpr const char* not_ahead = "(not inflated ahead)";

// Inflates every surveyed member: their bytes, then the stop of the first
// that was not whole ("" when all were).
std::pair<std::vector<std::string>, std::string> extract(const std::string& zip, bool whole,
                                                         way w = way::streamed) {
  SCOPED_TRACE(w == way::streamed ? "streamed" : "inflated ahead");
  open_bytes s(zip);
  const bundle::survey sv = bundle::survey_of(s.get(), bundle::kind::zip, whole, "PKT", false);
  const auto size = static_cast<int64_t>(zip.size());
  bundle::ahead inflater;
  std::unique_ptr<bundle::inflated> early;
  if (w == way::ahead) {
    early = inflater.take(inflater.queue(s.get(), bundle::kind::zip, whole, size, sv));
    if (!early) return {{}, not_ahead};
  }
  bundle::extractor x(s.get(), bundle::kind::zip, whole, size);
  bundle::members& from = early ? static_cast<bundle::members&>(*early) : x;
  std::vector<std::string> got;
  for (std::size_t k = 0; k < sv.packets.size(); k++) {
    string_sink out;
    int64_t written = 0;
    const int r = from.next(out, written);
    EXPECT_GE(r, 0);
    if (r != 0) return {got, from.stop()};
    EXPECT_EQ(static_cast<std::size_t>(written), out.bytes.size());
    got.push_back(out.bytes);
  }
  return {got, ""};
}

TEST(BundleArchive, TakesEveryPacketOfAGoodZip) {
  const std::string one = packet("one"), two = packet("two", 5000);
  const std::string zip = zip_of(
      {{"1.PKT", one}, {"sub/", "", AE_IFDIR}, {"sub/2.pkt", two}, {"SUB\\3.Pkt", one}}, true);
  const bundle::survey s = survey(zip);
  EXPECT_EQ(s.what, bundle::survey::take);
  EXPECT_EQ(s.packets, (std::vector<std::string>{"1.PKT", "sub/2.pkt", "SUB/3.Pkt"}));
  EXPECT_EQ(s.stop, "");
  for (const way w : both_ways) {
    const auto [got, stop] = extract(zip, true, w);
    EXPECT_EQ(got, (std::vector<std::string>{one, two, one})) << testing::PrintToString(w);
    EXPECT_EQ(stop, "");
  }
}

struct unfit {
  const char* what;
  std::vector<member> members;
  bundle::survey::verdict verdict;
  std::string why;
  std::string (*patch)(std::string) = nullptr;  // made by hand after the writer
};

class BundleUnfit : public ::testing::TestWithParam<unfit> {};

TEST_P(BundleUnfit, LeavesTheBundleUntouched) {
  std::string zip = zip_of(GetParam().members);
  if (GetParam().patch != nullptr) zip = GetParam().patch(zip);
  const bundle::survey s = survey(zip);
  EXPECT_EQ(s.what, GetParam().verdict);
  EXPECT_EQ(s.why, GetParam().why);
}

const std::string good = packet("good");
using bundle::survey;

INSTANTIATE_TEST_SUITE_P(
    Members, BundleUnfit,
    ::testing::Values(
        unfit{"readme",
              {{"1.PKT", good}, {"README.TXT", good}},
              survey::untouched,
              "README.TXT, not a packet"},
        unfit{"short", {{"1.PKT", good.substr(0, 60)}}, survey::untouched, "1.PKT, not a packet"},
        unfit{"type", {{"1.PKT", std::string(200, 'y')}}, survey::untouched, "1.PKT, not a packet"},
        unfit{"symlink",
              {{"1.PKT", good}, {"LINK.PKT", "/etc/passwd", AE_IFLNK}},
              survey::untouched,
              "a link LINK.PKT"},
        unfit{"device", {{"X", good}}, survey::untouched, "a device X", as_device},
        unfit{"encrypted",
              {{"X.PKT", good}},
              survey::untouched,
              "an encrypted member X.PKT",
              encrypted},
        unfit{"dotdot", {{"1.PKT", good}, {"../X.PKT", good}}, survey::outside, "../X.PKT"},
        unfit{"backslash", {{"a\\..\\..\\X.PKT", good}}, survey::outside, "a/../../X.PKT"},
        unfit{"absolute", {{"/tmp/X.PKT", good}}, survey::outside, "/tmp/X.PKT"},
        unfit{"drive", {{"C:X.PKT", good}}, survey::outside, "C:X.PKT"}),
    [](const ::testing::TestParamInfo<unfit>& info) { return std::string(info.param.what); });

// Without the dry run's look, the survey goes by the names alone; a member
// that is no packet is found when it is inflated, once, and told apart
// from damage: its bundle is the tosser's, not a .bad.
TEST(BundleArchive, FindsANonPacketWhileInflating) {
  const std::vector<std::string> odd = {good.substr(0, 60), std::string(200, 'y'),
                                        std::string(100000, 'z')};
  for (const std::string& bytes : odd) {
    const std::string zip = zip_of({{"1.PKT", good}, {"2.PKT", bytes}, {"3.PKT", good}});
    open_bytes s(zip);
    const bundle::survey sv = bundle::survey_of(s.get(), bundle::kind::zip, true, "PKT", false);
    EXPECT_EQ(sv.packets.size(), 3u);
    bundle::extractor x(s.get(), bundle::kind::zip, true, static_cast<int64_t>(zip.size()));
    string_sink out;
    int64_t written = 0;
    EXPECT_EQ(x.next(out, written), 0);
    EXPECT_EQ(x.next(out, written), 2) << bytes.size();
    EXPECT_EQ(x.stop(), "2.PKT, not a packet");
    EXPECT_FALSE(x.limit());
    const auto [got, stop] = extract(zip, true, way::ahead);
    EXPECT_EQ(got, std::vector<std::string>{good});
    EXPECT_EQ(stop, "2.PKT, not a packet");
  }
}

// Damage in the second of three members: the first is taken, and the stop
// says why the rest is not.
struct damage_case {
  const char* name;
  // Damages `zip`, whose second member's bytes are `two`.
  void (*damage)(std::string& zip, const std::string& two);
  bool whole;                           // the end record is still there
  std::optional<std::size_t> surveyed;  // the packets the survey lists, when it can tell
  const char* survey_stop;              // what the survey says after them
  std::vector<way> ways;
  const char* stop;  // what the inflating says
};
void PrintTo(const damage_case& c, std::ostream* os) { *os << c.name; }

class BundleDamage : public ::testing::TestWithParam<damage_case> {};

TEST_P(BundleDamage, TakesWhatStandsBeforeIt) {
  const damage_case& c = GetParam();
  const std::string one = packet("one"), two = packet("two", 500);
  std::string zip = zip_of({{"1.PKT", one}, {"2.PKT", two}, {"3.PKT", one}});
  c.damage(zip, two);
  const bundle::survey s = survey(zip, c.whole);
  if (c.surveyed) {
    EXPECT_EQ(s.packets.size(), *c.surveyed);
  }
  EXPECT_EQ(s.stop, c.survey_stop);
  for (const way w : c.ways) {
    const auto [got, stop] = extract(zip, c.whole, w);
    EXPECT_EQ(got, std::vector<std::string>{one}) << testing::PrintToString(w);
    EXPECT_EQ(stop, c.stop) << testing::PrintToString(w);
  }
}

INSTANTIATE_TEST_SUITE_P(
    BundleArchive, BundleDamage,
    ::testing::Values(
        // Past the first bytes the survey reads: only the inflating finds it.
        damage_case{"StopsAtABadCrc",
                    [](std::string& zip, const std::string& two) { zip[zip.find(two) + 300] ^= 1; },
                    true, 3, "", {way::streamed, way::ahead}, "bad CRC in 2.PKT"},
        damage_case{"TakesWhatStandsBeforeACut",
                    [](std::string& zip, const std::string& two) {
                      zip.resize(zip.find(two) + 200);
                    },
                    false, std::nullopt, "cut short", {way::streamed}, "cut short"}),
    [](const ::testing::TestParamInfo<damage_case>& info) { return std::string(info.param.name); });

TEST(BundleArchive, StopsAtTheLimits) {
  // Deflated, a megabyte of one letter is a thousand times smaller.
  const std::string big = packet("big", 1 << 20);
  const std::string zip = zip_of({{"1.PKT", good}, {"2.PKT", big}}, true);
  ASSERT_LT(zip.size() * 100, big.size());
  for (const way w : both_ways) {
    const auto [got, stop] = extract(zip, true, w);
    EXPECT_EQ(got, std::vector<std::string>{good}) << testing::PrintToString(w);
    EXPECT_EQ(stop, "over 100 times its size unpacked");
  }

  std::vector<member> many(3201, member{"", good});
  for (std::size_t i = 0; i < many.size(); i++) many[i].name = std::to_string(i) + ".PKT";
  const bundle::survey s = survey(zip_of(many));
  EXPECT_EQ(s.packets.size(), 3200u);
  EXPECT_EQ(s.stop, "more than 3200 members");
  EXPECT_TRUE(s.limit);
}

// A cut bundle has no directory to tell where a member ends whose sizes
// come after its data: the survey inflates it to pass over it, counting
// what it inflates against the limits, and stops at the first passed. The
// member that passed it is not among the packets: nothing more of it is
// inflated.
TEST(BundleArchive, SurveyOfACutBombStopsAtTheLimit) {
  const auto bomb = testing_support::cut_bomb(std::uint64_t{256} << 20);
  // The bomb is what it says it is.
  std::string inflated(static_cast<std::size_t>(bomb.bomb_size), 'x');
  std::size_t got = 0;
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  ASSERT_EQ(libdeflate_deflate_decompress(d, bomb.deflated.data(), bomb.deflated.size(),
                                          inflated.data(), inflated.size(), &got),
            LIBDEFLATE_SUCCESS);
  libdeflate_free_decompressor(d);
  EXPECT_EQ(got, bomb.bomb_size);
  EXPECT_TRUE(bundle::packet_start(reinterpret_cast<const unsigned char*>(inflated.data()), got));
  ASSERT_LT(bomb.bytes.size() * 100, bomb.bomb_size);

  open_bytes f(bomb.bytes);
  ASSERT_FALSE(bundle::complete(f.get(), bundle::kind::zip));
  for (const bool peek : {false, true}) {
    const bundle::survey s = bundle::survey_of(f.get(), bundle::kind::zip, false, "PKT", peek);
    EXPECT_EQ(s.what, bundle::survey::take);
    EXPECT_EQ(s.packets, std::vector<std::string>{"1.PKT"}) << peek;
    EXPECT_EQ(s.stop, "over 100 times its size unpacked");
    EXPECT_TRUE(s.limit);
  }
}

// Ahead, a bundle is inflated into memory no larger than its headers say:
// one whose members are larger than declared ends as it would when written,
// and one too large for the memory allowed is left to the extractor, which
// holds it to the limits as it writes.
TEST(BundleArchive, InflatesAheadNoMoreThanItsHeadersSayAndMemoryHolds) {
  const std::string one = packet("one"), two = packet("two", 5000);
  std::string liar = zip_of({{"1.PKT", one}, {"2.PKT", two}}, true);
  testing_support::declare_size(liar, "2.PKT", 10);
  const auto streamed = extract(liar, true, way::streamed);
  EXPECT_EQ(streamed.first, std::vector<std::string>{one});
  EXPECT_EQ(extract(liar, true, way::ahead), streamed);

  // Nine members of a megabyte each, stored: more than it may hold.
  std::vector<member> large(9, member{"", packet("large", 1 << 20)});
  for (std::size_t i = 0; i < large.size(); i++) large[i].name = std::to_string(i) + ".PKT";
  EXPECT_EQ(extract(zip_of(large), true, way::ahead).second, not_ahead);
  large.resize(5);
  const auto [five, none] = extract(zip_of(large), true, way::ahead);
  EXPECT_EQ(five.size(), 5u);
  EXPECT_EQ(none, "");
}

// Many bundles queued at once, more than the memory allowed holds, taken in
// their order while the inflater works ahead, some dropped: each one taken
// gives exactly its own members.
TEST(BundleArchive, InflatesManyBundlesAheadEachIntoItsOwn) {
  constexpr int count = 40;
  std::vector<std::vector<std::string>> sent(count);
  std::vector<std::unique_ptr<open_bytes>> files;
  std::vector<bundle::survey> surveys;
  for (int b = 0; b < count; b++) {
    std::vector<member> members;
    for (int k = 0; k < 3; k++) {
      // Stored, so that forty of them are more than the memory it may hold.
      sent[b].push_back(packet(std::to_string(b) + "/" + std::to_string(k), 100000 + 1000 * k));
      members.push_back({std::to_string(k) + ".PKT", sent[b].back()});
    }
    const std::string zip = zip_of(members);
    files.push_back(std::make_unique<open_bytes>(zip));
    surveys.push_back(
        bundle::survey_of(files.back()->get(), bundle::kind::zip, true, "PKT", false));
  }
  bundle::ahead inflater;
  std::vector<int> tickets;
  for (int b = 0; b < count; b++) {
    std::fseek(files[b]->get(), 0, SEEK_END);
    tickets.push_back(inflater.queue(files[b]->get(), bundle::kind::zip, true,
                                     std::ftell(files[b]->get()), surveys[b]));
    ASSERT_GE(tickets.back(), 0);
  }
  for (int b = 0; b < count; b++) {
    if (b % 7 == 3) {
      inflater.drop(tickets[b]);
      continue;
    }
    std::unique_ptr<bundle::inflated> got = inflater.take(tickets[b]);
    ASSERT_TRUE(got);
    for (const std::string& bytes : sent[b]) {
      string_sink out;
      int64_t written = 0;
      ASSERT_EQ(got->next(out, written), 0);
      EXPECT_EQ(out.bytes, bytes) << "bundle " << b;
    }
  }
}

TEST(BundleArchive, KnowsArchivesByTheirFirstBytes) {
  using namespace std::string_literals;
  const std::pair<std::string, bundle::kind> cases[] = {
      {"PK\3\4"s, bundle::kind::zip},        {"PK\5\6"s, bundle::kind::zip},
      {"\x20\0-lh5-"s, bundle::kind::lha},   {"\x20\0-lz4-"s, bundle::kind::lha},
      {"Rar!\x1A\7"s, bundle::kind::rar},    {"7z\xBC\xAF\x27\x1C"s, bundle::kind::sevenzip},
      {"\x1F\x8B\x08"s, bundle::kind::gzip}, {"\x60\xEA\x20"s, bundle::kind::arj},
      {"\x1A\x08name"s, bundle::kind::arc},  {"PK\1\2"s, bundle::kind::unknown},
      {"\x02\x00"s, bundle::kind::unknown},  {""s, bundle::kind::unknown},
  };
  for (const auto& [bytes, kind] : cases) {
    EXPECT_EQ(bundle::kind_of(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
              kind)
        << bytes;
  }
}

}  // namespace
