#include "tests/support/crash_inbound.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "tests/support/bundles.h"
#include "tests/support/inbound.h"
#include "tools/pktwriter.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A group of packets under one header, differing from the other groups in
// the node or the password.
struct group_plan {
  const char* password;
  uint16_t orignode;
  int packets;
  int messages_per_packet;
  int body_min, body_max;  // bytes of text per message
  int netmail_percent;
};

// Index capacity 3250 messages, master buffer about 4 MB: A is flushed
// twice and B three times because the index fills, C twice because the
// buffer fills (its messages are larger), D, with netmail, once.
constexpr group_plan plans[] = {
    {"ALPHA", 1, 96, 50, 120, 380, 3},
    {"BRAVO", 7, 110, 75, 100, 360, 3},
    {"CHARLIE", 1, 48, 62, 1300, 1700, 0},
    {"", 9, 36, 8, 80, 300, 40},
};

// Packets delivered in ZIP bundles rather than bare: `count` of them from
// position `first` of the shuffled packets on (a damaged one is skipped and
// stays bare). The member names are the names the packets would have had,
// some in upper case; one bundle stores its members as they are, one holds
// more members than a run writes before it syncs them.
struct bundle_plan {
  const char* name;
  std::size_t first;
  int count;
  bool deflate;
};

constexpr bundle_plan zipped[] = {
    {"00640001.mo0", 12, 4, true},   {"00640001.tu0", 60, 3, true},
    {"00640007.we1", 110, 5, false}, {"0064000c.su3", 120, 10, true},
    {"0064000A.TH2", 170, 4, true},  {"00640009.fr0", 230, 4, true},
    {"0064001b.sa9", 270, 2, true},
};

// The LHA bundle of the bundle tests (tests/data), its packets a fifth group.
constexpr const char* lha_bundle = "0000abcd.fr0";

// Listed in AREAS.BBS (one in lower case there), and one that is not.
const char* const kept_areas[] = {"FIDOTEST", "LINUX.GENERAL", "NETNEWS", "TECHTALK"};
const char* const dropped_area = "OFFTOPIC";

const char* const subjects[] = {"Crash recovery",
                                "Re: Crash recovery",
                                "Point setup",
                                "Re: Point setup",
                                "Nodelist segment",
                                "Echomail rules",
                                "Re: 2: Echo rules",
                                "Tosser question",
                                "re: Tosser question",
                                "Welcome",
                                "BBS ads",
                                "Modem strings",
                                "Zmodem errors",
                                "Re: Zmodem errors",
                                "Fidonet history",
                                "Origin lines"};
const char* const words[] = {"the",    "packet",  "mailer",   "node",    "point", "echo",
                             "tosser", "areas",   "route",    "netmail", "hub",   "sysop",
                             "boss",   "inbound", "outbound", "zone",    "poll",  "crash"};
const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The directories of the test live in memory (/dev/shm) unless
// VORN_CRASHTEST_DIR names another place. A kill stops the process, not the
// machine: what it wrote is in the page cache whatever the file system, so
// the outcome is the same, and the commits of every run cost nothing instead
// of a wait for the disk.
void choose_place() {
  const char* wanted = std::getenv("VORN_CRASHTEST_DIR");
  const std::string place = wanted != nullptr ? wanted : "/dev/shm";
  if (access(place.c_str(), W_OK | X_OK) == 0) setenv("TMPDIR", place.c_str(), 1);
}

}  // namespace

crash_inbound::crash_inbound() {
  std::mt19937 random(20260);
  const auto pick = [&random](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  long serial = 0;
  struct packet_plan {
    std::string bytes;
    std::size_t group;
    bool damaged;
  };
  std::vector<packet_plan> files;
  for (std::size_t g = 0; g < std::size(plans); g++) {
    const group_plan& plan = plans[g];
    for (int p = 0; p < plan.packets; p++) {
      pktheadertype h = pkt::header();
      h.orignode = plan.orignode;
      std::memcpy(h.password, plan.password, std::strlen(plan.password));
      // Date, time and baud differ within a group.
      h.day = static_cast<uint16_t>(pick(1, 28));
      h.hour = static_cast<uint16_t>(pick(0, 23));
      h.minute = static_cast<uint16_t>(pick(0, 59));
      h.second = static_cast<uint16_t>(pick(0, 59));
      h.baud = pick(0, 1) == 0 ? 9600 : 33600;
      std::vector<pkt::message> msgs;
      for (int m = 0; m < plan.messages_per_packet; m++) {
        pkt::message msg;
        const int area = pick(0, 99);
        if (area < plan.netmail_percent) {
          msg.area.clear();
        } else if (area >= 95) {
          msg.area = dropped_area;
        } else {
          msg.area = kept_areas[area % std::size(kept_areas)];
        }
        msg.subject = subjects[pick(0, static_cast<int>(std::size(subjects)) - 1)];
        char date[20];
        std::snprintf(date, sizeof date, "%02d %s %02d  %02d:%02d:%02d", pick(1, 28),
                      months[pick(0, 11)], pick(0, 1) == 0 ? 25 : 26, pick(0, 23), pick(0, 59),
                      pick(0, 59));
        msg.date = date;
        msg.from = "Sysop " + std::to_string(g);
        // The serial number makes every message unique.
        std::string body = "Message " + std::to_string(++serial) + " of the crash test.\r";
        const std::size_t length = static_cast<std::size_t>(pick(plan.body_min, plan.body_max));
        while (body.size() < length) {
          body += words[pick(0, static_cast<int>(std::size(words)) - 1)];
          body += body.size() % 70 < 6 ? '\r' : ' ';
        }
        msg.body = body + "\r--- crash\r * Origin: somewhere (1:100/1)\r";
        (msg.area == dropped_area ? dropped : kept)[pkt::message_bytes(msg)]++;
        msgs.push_back(std::move(msg));
      }
      std::string bytes = pkt::packet_bytes(h, msgs);
      // The first packet of three groups is damaged: junk between its
      // first two messages in one, a malformed message there in another, a
      // cut message at its end in the third. Its whole messages must come
      // out; the packet itself stays as .bad.
      if (p == 0 && g == 0) {
        const std::size_t second = pktheadersize + pkt::message_bytes(msgs[0]).size();
        bytes.insert(second, "\x01\x03junk");
        damaged.insert(bytes);
      } else if (p == 0 && g == 1) {
        // A message no tosser takes, its from-name too long: it goes to no
        // output, and its packet stays as .bad.
        pkt::message malformed = msgs[0];
        malformed.from = std::string(50, 'F');
        const std::size_t second = pktheadersize + pkt::message_bytes(msgs[0]).size();
        bytes.insert(second, pkt::message_bytes(malformed));
        damaged.insert(bytes);
      } else if (p == 0 && g == 3) {
        pkt::message cut = msgs.back();
        cut.body = "Message cut short by a broken session.\r";
        bytes.resize(bytes.size() - 2);
        bytes += pkt::message_bytes(cut).substr(0, 60);
        damaged.insert(bytes);
      }
      files.push_back({bytes, g, p == 0 && g != 2});
      messages += static_cast<long>(msgs.size());
    }
  }
  // The groups' packets are interleaved by name: a group's members are
  // found all over the listing.
  std::shuffle(files.begin(), files.end(), random);
  std::vector<bool> bundled(files.size(), false);
  for (const bundle_plan& b : zipped) {
    std::vector<bundle_member> members;
    std::set<std::size_t> of_groups;
    for (std::size_t i = b.first; static_cast<int>(members.size()) < b.count; i++) {
      if (files[i].damaged) continue;
      char name[16];
      std::snprintf(name, sizeof name, i % 2 == 0 ? "%08zx.pkt" : "%08zX.PKT", 0x0c0ffee0u + i);
      members.push_back({name, files[i].bytes});
      bundled[i] = true;
      of_groups.insert(files[i].group);
      bundled_messages += static_cast<long>(read_packet_file(files[i].bytes).messages.size());
    }
    pkt::write_file(dir.file(b.name), zip_bytes(members, {.deflate = b.deflate}));
    bundled_packets += b.count;
    bundles_of_two_groups += of_groups.size() >= 2;
  }
  for (std::size_t i = 0; i < files.size(); i++) {
    bytes += static_cast<long>(files[i].bytes.size());
    if (bundled[i]) continue;
    char name[16];
    std::snprintf(name, sizeof name, "%08zx.pkt", 0x0c0ffee0u + i);
    pkt::write_file(dir.file(name), files[i].bytes);
  }
  const std::vector<bundle_member> lha = lha_fixture_packets();
  pkt::write_file(dir.file(lha_bundle), contents(VORN_SOURCE_DIR "/tests/data/0000abcd.fr0"));
  for (const bundle_member& m : lha) {
    const packet_file p = read_packet_file(m.bytes);
    for (const std::string& msg : p.messages) kept[msg]++;
    messages += static_cast<long>(p.messages.size());
    bundled_messages += static_cast<long>(p.messages.size());
    bytes += static_cast<long>(m.bytes.size());
  }
  bundles = static_cast<long>(std::size(zipped)) + 1;
  bundled_packets += static_cast<long>(lha.size());
  groups = static_cast<long>(std::size(plans)) + 1;
  packets = static_cast<long>(files.size() + lha.size());
  pkt::write_file(dir.file("AREAS.BBS"),
                  "Areas of the crash test\r\n"
                  "; comment line\r\n"
                  "/fido/fidotest      FIDOTEST      1:100/1\r\n"
                  "/fido/linux         linux.general 1:100/1\r\n"
                  "/fido/netnews       NETNEWS\r\n"
                  "/fido/techtalk      TECHTALK      1:100/5\r\n"
                  "/fido/lhatest       LHA.TEST\r\n");
}

void crash_inbound::copy_to(const std::string& to) const {
  for (const std::string& name : sorted_listing(dir.path())) {
    fs::copy_file(dir.file(name), fs::path(to) / name);
  }
}

const crash_inbound& the_crash_inbound() {
  static const crash_inbound in = [] {
    choose_place();
    return crash_inbound();
  }();
  return in;
}

std::string extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : lower(name.substr(dot + 1));
}

packet_file read_packet_file(const std::string& bytes) {
  packet_file out;
  if (bytes.size() < pktheadersize) return out;
  pktheadertype h;
  std::memcpy(&h, bytes.data(), sizeof h);
  if (h.pkttype != 2) return out;
  out.packet = true;
  std::size_t pos = pktheadersize;
  while (pos + 2 <= bytes.size()) {
    if (bytes[pos] == 0 && bytes[pos + 1] == 0) {
      out.whole = pos + 2 == bytes.size();
      return out;
    }
    if (bytes[pos] != 2 || bytes[pos + 1] != 0) {
      pos++;  // junk between messages, as the reader slides over it
      continue;
    }
    if (pos + pktmsgfixedsize > bytes.size()) break;
    const std::size_t end = message_end(bytes, pos);
    if (end == std::string::npos) break;
    out.messages.push_back(bytes.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

long outcome::stray_count() const {
  long n = 0;
  for (const auto& [kind, count] : strays) n += count;
  return n;
}

static std::string stray_kind(const std::string& name, const std::string& bytes) {
  const std::string ext = extension(name);
  if (ext != "new" && ext != "kll") return "other file";
  const packet_file p = read_packet_file(bytes);
  if (bytes.empty()) return "0-byte ." + ext;
  if (p.messages.empty())
    return std::to_string(bytes.size()) + "-byte ." + ext + " without message";
  return "." + ext + " with messages";
}

// A bundle's name: 8 hex digits, a dot, a weekday and a digit or letter.
static bool bundle_name(const std::string& lowered) {
  static const char* const days[] = {"mo", "tu", "we", "th", "fr", "sa", "su"};
  if (lowered.size() != 12 || lowered[8] != '.' ||
      !std::isalnum(static_cast<unsigned char>(lowered[11])))
    return false;
  for (std::size_t i = 0; i < 8; i++) {
    if (!std::isxdigit(static_cast<unsigned char>(lowered[i]))) return false;
  }
  return std::find_if(std::begin(days), std::end(days), [&](const char* d) {
           return lowered.compare(9, 2, d) == 0;
         }) != std::end(days);
}

// What an unpacking run makes of bundle B: B.unp, B.<k>.pkw, B.bad; the
// bundle (lower case) and the kind, or "" when `lowered` is none of them.
static std::pair<std::string, std::string> bundle_file(const std::string& lowered) {
  const std::string ext = extension(lowered);
  const std::string stem =
      lowered.substr(0, lowered.size() - std::min(lowered.size(), ext.size() + 1));
  if ((ext == "unp" || ext == "bad") && bundle_name(stem)) return {stem, ext};
  if (ext != "pkw") return {"", ""};
  const std::size_t dot = stem.rfind('.');
  if (dot == std::string::npos || dot + 1 == stem.size()) return {"", ""};
  for (std::size_t i = dot + 1; i < stem.size(); i++) {
    if (!std::isdigit(static_cast<unsigned char>(stem[i]))) return {"", ""};
  }
  return bundle_name(stem.substr(0, dot)) ? std::pair{stem.substr(0, dot), ext}
                                          : std::pair{std::string(), std::string()};
}

outcome tally(const std::string& dir, const crash_inbound& in) {
  outcome o;
  std::unordered_map<std::string, int> found, filtered;
  const std::vector<std::string> listing = sorted_listing(dir);
  std::set<std::string> names;
  for (const std::string& name : listing) names.insert(lower(name));
  for (const std::string& name : listing) {
    if (lower(name) == "areas.bbs") continue;
    const std::string bytes = contents(fs::path(dir) / name);
    const auto count_bundle = [&] {
      for (const bundle_member& m : bundle_contents(bytes)) {
        for (const std::string& msg : read_packet_file(m.bytes).messages) found[msg]++;
      }
    };
    const auto stray = [&](const std::string& kind) {
      o.strays[kind]++;
      o.stray_names.push_back(name + " (" + std::to_string(bytes.size()) + " bytes)");
    };
    // The bundle is the mail until its members are committed, which the
    // deletion of its B.unp marks; its members are the mail after that.
    if (bundle_name(lower(name))) {
      o.bundles++;
      count_bundle();
      continue;
    }
    const auto [of, kind] = bundle_file(lower(name));
    if (kind == "unp") {
      count_bundle();
      stray("bundle left half unpacked (.unp)");
      continue;
    }
    if (kind == "bad") {
      stray("damaged bundle (.bad)");
      continue;
    }
    if (kind == "pkw") {
      if (names.count(of + ".unp") > 0) {
        stray("member of a bundle not committed (.pkw)");
        continue;
      }
      for (const std::string& msg : read_packet_file(bytes).messages) found[msg]++;
      stray("committed member (.pkw)");
      continue;
    }
    const packet_file p = read_packet_file(bytes);
    // Evidence, not mail: its good messages are in the outputs. Besides the
    // damaged sources, an output a kill cut short that was then taken up
    // and, killed again, left as .kll is one: its cut end looks like any
    // damaged packet's by then.
    if (extension(name) == "bad") {
      if (in.damaged.count(bytes) > 0) {
        o.kept_bad++;
      } else {
        for (const std::string& m : p.messages) {
          if (in.kept.count(m) == 0) o.unexpected++;
        }
        o.strays[".bad of a cut output"]++;
        o.stray_names.push_back(name + " (" + std::to_string(bytes.size()) + " bytes)");
      }
      continue;
    }
    if (extension(name) == "flt" || extension(name) == "flw") {
      // The mail the filter dropped, kept (--keep-filtered): a .flw is one
      // whose sources may still be here, which no finished run leaves.
      for (const std::string& m : p.messages) filtered[m]++;
      if (extension(name) == "flw" || !p.whole) {
        o.strays[(p.whole ? "." : "cut .") + extension(name)]++;
        o.stray_names.push_back(name + " (" + std::to_string(bytes.size()) + " bytes)");
      }
      continue;
    }
    for (const std::string& m : p.messages) found[m]++;
    if (extension(name) == "pkt") {
      o.outputs++;
      if (!p.whole) o.damaged++;
    } else {
      o.strays[stray_kind(name, bytes)]++;
      o.stray_names.push_back(name + " (" + std::to_string(bytes.size()) + " bytes)");
    }
  }
  for (const auto& [m, n] : in.kept) {
    const auto it = found.find(m);
    const int seen = it == found.end() ? 0 : it->second;
    if (seen < n) o.lost += n - seen;
    if (seen > n) o.duplicated += seen - n;
  }
  for (const auto& [m, n] : found) {
    if (in.kept.count(m) == 0) o.unexpected += n;
  }
  for (const auto& [m, n] : in.dropped) {
    const auto it = filtered.find(m);
    const int seen = it == filtered.end() ? 0 : it->second;
    if (seen < n) o.filtered_lost += n - seen;
    if (seen > n) o.filtered_duplicated += seen - n;
  }
  for (const auto& [m, n] : filtered) {
    if (in.dropped.count(m) == 0) o.unexpected += n;
  }
  return o;
}

// The duplicates a run says it dropped, from its totals; 0 when it shows none.
long dropped_by(const std::string& transcript) {
  const std::string figure = "\u25A0 duplicates: ";
  const std::size_t at = transcript.find(figure);
  return at == std::string::npos ? 0 : std::atol(transcript.c_str() + at + figure.size());
}

trace read_trace(const std::string& path) {
  trace t;
  std::ifstream in(path);
  std::string name;
  long times = 0;
  while (in >> name >> times) t.emplace_back(name, times);
  return t;
}

long passes(const trace& t, const std::string& wanted) {
  long n = 0;
  for (const auto& [name, times] : t) {
    if (name == wanted || name.rfind(wanted + "/", 0) == 0) n += times;
  }
  return n;
}

std::vector<long> spread(long last, long count) {
  std::vector<long> out;
  if (last < 1 || count < 1) return out;
  count = std::min(count, last);
  for (long i = 1; i <= count; i++) out.push_back((i * last + count - 1) / count);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

long cases_wanted(const char* variable, long otherwise) {
  const char* setting = std::getenv(variable);
  if (setting != nullptr && std::strcmp(setting, "full") == 0) return 0;
  if (setting != nullptr && std::atol(setting) > 0) return std::atol(setting);
  return otherwise;
}

}  // namespace testing_support
