// End to end: bundles a node may be sent that must not be unpacked as they
// are: damaged, cut short, holding what is not a packet or names outside the
// inbound, encrypted, far larger unpacked than packed, in another format, or
// a symbolic link. Each gets its line; what a run leaves of it is checked
// byte for byte, and no message is lost or doubled.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/bundles.h"
#include "tests/support/crash_inbound.h"
#include "tests/support/inbound.h"
#include "tests/support/process.h"
#include "tools/pktwriter.h"

namespace {

namespace fs = std::filesystem;
using testing_support::bundle_member;
using testing_support::capture_to;
using testing_support::contents;
using testing_support::count_messages;
using testing_support::expect_each_once;
using testing_support::find_member_data;
using testing_support::has;
using testing_support::member_kind;
using testing_support::messages_in_packets;
using testing_support::packet_members;
using testing_support::run_in;
using testing_support::run_result;
using testing_support::set_ages;
using testing_support::shown;
using testing_support::sorted_listing;
using testing_support::temp_dir;
using testing_support::zip_bytes;

using tally = std::map<std::string, int>;

constexpr capture_to beside = capture_to::beside_dir;
constexpr const char* bundle = "0000fff3.su0";

// What a case puts in the inbound.
struct hostile {
  std::string bytes;                    // the bundle
  std::vector<bundle_member> taken;     // its packets a run merges
  std::string whole = {};               // a bundle left for later: once it is whole
  std::vector<bundle_member> all = {};  // and then its packets
};

enum class outcome {
  untouched,  // left byte for byte under its name
  kept_bad,   // renamed <name>.bad, byte for byte
  waits,      // left byte for byte; once whole, the next run unpacks it
};

struct hostile_case {
  const char* name;
  // Makes the bundle; `root` holds the inbound, "in".
  hostile (*make)(const std::string& root);
  // Pieces of the run's lines: "{B}" stands for the bundle's name, "{R}"
  // for `root`.
  std::vector<std::string> says;
  outcome left;
  bool long_ago = false;  // run by the test build with its clock an hour on
};
void PrintTo(const hostile_case& c, std::ostream* os) { *os << c.name; }

std::string with_names(std::string text, const std::string& root) {
  for (const auto& [mark, name] : {std::pair{"{B}", std::string(bundle)}, std::pair{"{R}", root}}) {
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
      text.replace(at, 3, name);
      at += name.size();
    }
  }
  return text;
}

std::vector<bundle_member> three() {
  tally ignored;
  return packet_members("Hostile", 3, 3, ignored);
}

// Packet 1, then `second`: nothing is taken from a bundle left untouched.
hostile first_then(const bundle_member& second) {
  const std::vector<bundle_member> p = three();
  return {zip_bytes({p[0], second}), {}};
}

// One byte of member 2's data flipped.
hostile flipped(bool deflate) {
  const std::vector<bundle_member> p = three();
  std::string z = zip_bytes(p, {.deflate = deflate});
  const auto data = find_member_data(z, "2.PKT");
  EXPECT_NE(data.offset, std::string::npos);
  z[data.offset + data.size / 2] ^= 0x55;
  return {z, {p[0]}};
}

// Cut in member 3's data.
hostile cut_zip(const std::string&) {
  const std::vector<bundle_member> p = three();
  const std::string z = zip_bytes(p, {.deflate = false});
  const auto data = find_member_data(z, "3.PKT");
  return {z.substr(0, data.offset + data.size / 2), {p[0], p[1]}, z, p};
}

// Where the third member's header starts in the LHA fixture `f` (two bytes
// before its method, "-lh5-").
std::size_t third_member(const std::string& f) {
  std::size_t method = 0;
  for (int i = 0; i < 3; i++) method = f.find("-lh5-", method + 1);
  EXPECT_NE(method, std::string::npos);
  return method - 2;
}

std::string lha_fixture() { return contents(VORN_SOURCE_DIR "/tests/data/0000abcd.fr0"); }

// The LHA fixture cut in its third member.
hostile cut_lha(const std::string&) {
  const std::string f = lha_fixture();
  const std::vector<bundle_member> p = testing_support::lha_fixture_packets();
  return {f.substr(0, (third_member(f) + f.size()) / 2), {p[0], p[1]}};
}

// The LHA fixture cut just after a 0 byte of its third member's data, as
// a mailer still writing it leaves it: not whole, whatever its last byte.
hostile cut_lha_at_zero(const std::string&) {
  const std::string f = lha_fixture();
  const std::size_t zero = f.find('\0', third_member(f) + 60);
  EXPECT_LT(zero + 100, f.size());
  return {f.substr(0, zero + 1), {}, f, testing_support::lha_fixture_packets()};
}

// A byte of the LHA fixture's third member's data flipped. Its headers are
// of level 2: the header's length in its first two bytes.
hostile flipped_lha(const std::string&) {
  std::string f = lha_fixture();
  const std::size_t header = third_member(f);
  const std::size_t data = header + (static_cast<unsigned char>(f[header]) |
                                     static_cast<unsigned char>(f[header + 1]) << 8);
  f[data + 40] ^= 0x55;
  const std::vector<bundle_member> p = testing_support::lha_fixture_packets();
  return {f, {p[0], p[1]}};
}

hostile not_a_packet(const std::string&) { return first_then({"README.TXT", "Hello, sysop.\r\n"}); }

hostile header_only(const std::string&) {
  return first_then({"2.PKT", pkt::packet_bytes(pkt::header(), {})});  // 60 bytes
}

hostile not_type_2(const std::string&) { return first_then({"2.PKT", std::string(300, 'x')}); }

// Packet 2 under `name`.
hostile named(const std::string& name) { return first_then({name, three()[1].bytes}); }
hostile dot_dot(const std::string&) { return named("../x.pkt"); }
// The ZIP reader gives a DOS separator in a name as '/': the line shows it
// so.
hostile back_dot_dot(const std::string&) { return named("..\\x.pkt"); }
hostile deep_dot_dot(const std::string&) { return named("OUT/../../x.pkt"); }
hostile absolute(const std::string& root) { return named(root + "/x.pkt"); }
hostile drive(const std::string&) { return named("C:\\x.pkt"); }

hostile link(const std::string&) {
  return first_then({"LINK.PKT", "../x.pkt", member_kind::symlink});
}

hostile device(const std::string&) {
  return first_then({"DEV.PKT", three()[1].bytes, member_kind::device});
}

hostile encrypted(const std::string&) {
  const std::vector<bundle_member> p = three();
  return {zip_bytes(p, {.passphrase = "secret"}), {}};
}

hostile bomb(const std::string&) {
  const auto& b = testing_support::zip_bomb();
  return {b.bytes, {{"1.PKT", b.packet}}};
}

// 20 MB that deflate to some 20 KB.
hostile hundredfold(const std::string&) {
  const std::vector<bundle_member> p = three();
  std::string big = pkt::packet_bytes(pkt::header(), {}, false);
  big.resize(20u << 20, '\0');
  return {zip_bytes({p[0], {"2.PKT", big}}, {.deflate = true, .level = 9}), {p[0]}};
}

// The same, its member declaring 1000 bytes unpacked: the run counts what
// it inflates, not what the archive says.
hostile hundredfold_hidden(const std::string& root) {
  hostile h = hundredfold(root);
  testing_support::declare_size(h.bytes, "2.PKT", 1000);
  return h;
}

// A file of another archiver: its first bytes, then some of its own.
template <const char* Magic, std::size_t Size>
hostile other(const std::string&) {
  return {std::string(Magic, Size) + std::string(200, '\x17'), {}};
}
constexpr char arj[] = "\x60\xEA\x26\x00\x1E\x06\x01\x00";
constexpr char arc[] = "\x1A\x08X.PKT\0\0\0\0\0\0\0\0";
constexpr char rar[] = "Rar!\x1A\x07\x00";
constexpr char seven_zip[] = "7z\xBC\xAF\x27\x1C\x00\x04";
constexpr char gzip[] = "\x1F\x8B\x08\x00";
constexpr char text[] = "Hello, this is no archive.\r\n";

const std::string untouched_tail = ": left untouched for the tosser\r\n";

class HostileBundle : public ::testing::TestWithParam<hostile_case> {};

TEST_P(HostileBundle, GetsItsLineIsLeftAsItWasAndLosesNoMessage) {
  const hostile_case& c = GetParam();
  temp_dir root;
  const std::string in = root.file("in");
  ASSERT_TRUE(fs::create_directory(in));
  tally sent;
  testing_support::put_packet(in + "/00000001.pkt", pkt::header(),
                              {testing_support::echo("FIDOTEST", "Waiting")}, sent);
  const hostile h = c.make(root.path());
  ASSERT_TRUE(pkt::write_file(in + "/" + bundle, h.bytes));
  set_ages(in, {bundle});

  testing_support::run_options options = {.args = {"--unpack"}, .capture = beside};
  if (c.long_ago) {
    options.program = VORN_CRASHTEST_BINARY;
    options.env = {testing_support::long_arrived};
  }
  const run_result r = run_in(in, options);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  for (const std::string& piece : c.says) {
    EXPECT_TRUE(has(r.output, shown(with_names(piece, root.path())))) << piece << "\n" << r.output;
  }
  const std::string kept = c.left == outcome::kept_bad ? bundle + std::string(".bad") : bundle;
  EXPECT_EQ(contents(in + "/" + kept), h.bytes) << kept << " is not the bundle byte for byte";
  for (const std::string& name : sorted_listing(in)) {
    EXPECT_TRUE(name == kept || testing_support::is_packet_name(name)) << name << " left";
    if (name != kept) {
      EXPECT_LT(fs::file_size(in + "/" + name), 1u << 20) << name;
    }
  }
  EXPECT_EQ(sorted_listing(root.path()), std::vector<std::string>{"in"})
      << "a file written outside the inbound";
  // A bundle left for later gives nothing yet.
  if (c.left != outcome::waits) count_messages(h.taken, sent);
  expect_each_once(sent, messages_in_packets(in));

  if (c.left != outcome::waits) return;
  ASSERT_TRUE(pkt::write_file(in + "/" + bundle, h.whole));
  const run_result later = run_in(in, {.args = {"--unpack"}, .capture = beside});
  EXPECT_EQ(later.exit_code, 0) << later.output;
  EXPECT_FALSE(fs::exists(in + "/" + bundle)) << later.output;
  tally all;
  count_messages(h.all, all);
  for (const auto& [m, n] : all) sent[m] = 1;
  expect_each_once(sent, messages_in_packets(in));
}

const std::string damaged = "* {B} is damaged (";
const std::string limit = "* {B} passes a limit (";
const std::string outside = "* {B} holds a member named ";

INSTANTIATE_TEST_SUITE_P(
    Bundles, HostileBundle,
    ::testing::Values(
        hostile_case{"BadCrc",
                     [](const std::string&) { return flipped(false); },
                     {damaged + "bad CRC in 2.PKT): 1 packet before the damage taken, "
                                "kept as {B}.bad\r\n"},
                     outcome::kept_bad},
        hostile_case{"BadDeflateData",
                     [](const std::string&) { return flipped(true); },
                     {damaged, "): 1 packet before the damage taken, kept as {B}.bad\r\n"},
                     outcome::kept_bad},
        hostile_case{"LhaBadData",
                     flipped_lha,
                     {damaged, "): 2 packets before the damage taken, kept as {B}.bad\r\n"},
                     outcome::kept_bad},
        hostile_case{"ZipCutLongAgo",
                     cut_zip,
                     {damaged, "): 2 packets before the damage taken, kept as {B}.bad\r\n"},
                     outcome::kept_bad,
                     true},
        hostile_case{"LhaCutLongAgo",
                     cut_lha,
                     {damaged, "): 2 packets before the damage taken, kept as {B}.bad\r\n"},
                     outcome::kept_bad,
                     true},
        hostile_case{"LhaCutAtAZeroJustNow",
                     cut_lha_at_zero,
                     {"\xFA {B} is still arriving: left for a later run\r\n"},
                     outcome::waits},
        hostile_case{"ZipCutJustNow",
                     cut_zip,
                     {"\xFA {B} is still arriving: left for a later run\r\n"},
                     outcome::waits},
        hostile_case{"NotAPacket",
                     not_a_packet,
                     {"* {B} holds README.TXT, not a packet" + untouched_tail},
                     outcome::untouched},
        hostile_case{
            "HeaderOnly", header_only, {"* {B} holds 2.PKT", untouched_tail}, outcome::untouched},
        hostile_case{"NoPacketHeader",
                     not_type_2,
                     {"* {B} holds 2.PKT", untouched_tail},
                     outcome::untouched},
        hostile_case{"DotDot",
                     dot_dot,
                     {outside + "../x.pkt, outside the inbound: left untouched\r\n"},
                     outcome::untouched},
        hostile_case{
            "BackslashDotDot", back_dot_dot, {outside + "../x.pkt, outside"}, outcome::untouched},
        hostile_case{"DotDotInside",
                     deep_dot_dot,
                     {outside + "OUT/../../x.pkt, outside"},
                     outcome::untouched},
        hostile_case{
            "AbsoluteName", absolute, {outside + "{R}/x.pkt, outside"}, outcome::untouched},
        hostile_case{
            "DriveLetter", drive, {outside + "C:/x.pkt, outside the inbound"}, outcome::untouched},
        hostile_case{"SymbolicLinkMember",
                     link,
                     {"* {B} holds a link LINK.PKT" + untouched_tail},
                     outcome::untouched},
        hostile_case{"DeviceMember",
                     device,
                     {"* {B} holds a device DEV.PKT" + untouched_tail},
                     outcome::untouched},
        hostile_case{"Encrypted",
                     encrypted,
                     {"* {B} holds an encrypted member 1.PKT" + untouched_tail},
                     outcome::untouched},
        hostile_case{
            "ZipBomb",
            bomb,
            {limit + "a member over 1 GB): 1 packet before it taken, kept as {B}.bad\r\n"},
            outcome::kept_bad},
        hostile_case{"HundredfoldUnpacked",
                     hundredfold,
                     {limit + "over 100 times its size unpacked): 1 packet before it taken, "
                              "kept as {B}.bad\r\n"},
                     outcome::kept_bad},
        hostile_case{"HundredfoldUnpackedSizeHidden",
                     hundredfold_hidden,
                     {limit + "over 100 times its size unpacked): 1 packet before it taken, "
                              "kept as {B}.bad\r\n"},
                     outcome::kept_bad},
        hostile_case{"Arj",
                     other<arj, sizeof arj - 1>,
                     {"* {B} is an ARJ archive, not ZIP or LHA: left for the tosser\r\n"},
                     outcome::untouched},
        hostile_case{"Arc",
                     other<arc, sizeof arc - 1>,
                     {"* {B} is an ARC archive, not ZIP"},
                     outcome::untouched},
        hostile_case{"Rar",
                     other<rar, sizeof rar - 1>,
                     {"* {B} is a RAR archive, not ZIP"},
                     outcome::untouched},
        hostile_case{"SevenZip",
                     other<seven_zip, sizeof seven_zip - 1>,
                     {"* {B} is a 7-Zip archive, not ZIP"},
                     outcome::untouched},
        hostile_case{"Gzip",
                     other<gzip, sizeof gzip - 1>,
                     {"* {B} is a gzip file, not ZIP"},
                     outcome::untouched},
        hostile_case{"NoArchive",
                     other<text, sizeof text - 1>,
                     {"* {B} is no archive Vorn knows, not ZIP"},
                     outcome::untouched}),
    [](const auto& info) { return std::string(info.param.name); });

// The bundle's name is a symbolic link to a bundle outside the inbound: the
// run does not follow it; the link and the file it points at stay as they
// are, and nothing of it is merged.
TEST(Bundles, ASymbolicLinkBundleIsNotFollowed) {
  temp_dir root;
  const std::string in = root.file("in");
  ASSERT_TRUE(fs::create_directory(in));
  tally sent;
  testing_support::put_packet(in + "/00000001.pkt", pkt::header(),
                              {testing_support::echo("FIDOTEST", "Waiting")}, sent);
  const std::string target = zip_bytes(three());
  ASSERT_TRUE(pkt::write_file(root.file("elsewhere.zip"), target));
  fs::create_symlink("../elsewhere.zip", in + "/" + bundle);

  const run_result r = run_in(in, {.args = {"--unpack"}, .capture = beside});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(has(
      r.output,
      shown(with_names("* {B} is a symbolic link, not followed: left untouched\r\n", root.path()))))
      << r.output;
  ASSERT_TRUE(fs::is_symlink(in + "/" + bundle));
  EXPECT_EQ(fs::read_symlink(in + "/" + bundle), "../elsewhere.zip");
  EXPECT_EQ(contents(root.file("elsewhere.zip")), target);
  EXPECT_EQ(sorted_listing(root.path()), (std::vector<std::string>{"elsewhere.zip", "in"}));
  expect_each_once(sent, messages_in_packets(in));
}

}  // namespace
