/*
 * Runs crashmail over copies of packet files and turns both the packets and the base it leaves
 * into letter values that can be compared. toss copies and scans the packets first, since the
 * addresses and area tags found there decide the configuration it writes; then it runs the program
 * and reads the *.MSG files back. letters_in_packets gives the expected side by passing each
 * packed message through letter_of. Both sides put their text through plain_text, so lines a
 * tosser strips or adds do not count as differences.
 */
#include "tests/support/tosser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <vector>

#include "app/base/vorn.h"
#include "tests/support/inbound.h"
#include "tests/support/process.h"

namespace testing_support {

namespace {

namespace fs = std::filesystem;

// The stored message's header: from[36], to[36], subject[72], date[20],
// then numbers to byte 190, where the text begins.
constexpr std::size_t msgheadersize = 190;

// A field ends at its first NUL or, when it has none, at its full size. An offset at or past the
// end gives an empty string, so a truncated file does not make substr throw; a size of npos takes
// all that is left.
std::string field(const std::string& bytes, std::size_t at, std::size_t size) {
  if (at >= bytes.size()) return {};
  const std::string s = bytes.substr(at, size);
  return s.substr(0, s.find('\0'));
}

// The text as a base keeps it: no AREA line (the tosser files the message
// under its area instead), no kludge or SEEN-BY line (the tosser adds its
// own).
std::string plain_text(const std::string& text) {
  std::string out;
  std::size_t pos = 0;
  bool first = true;
  // The bound is <= so that text after the last CR is a line too. A body of AREA:X, hi, a kludge
  // and bye, parted by CRs, becomes hi, CR, bye: a dropped line takes its CR with it, and a last
  // line without one gains none.
  while (pos <= text.size()) {
    std::size_t end = text.find('\r', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    // An AREA: line is dropped just at the start of the text; further down it is message content
    // and stays.
    const bool drop = (first && line.rfind("AREA:", 0) == 0) || line.rfind("\x01", 0) == 0 ||
                      line.rfind("SEEN-BY:", 0) == 0;
    if (!drop) {
      out += line;
      if (end < text.size()) out += '\r';
    }
    first = false;
    pos = end + 1;
  }
  return out;
}

bool is_packet_file(const fs::directory_entry& e) {
  return e.is_regular_file() && is_packet_name(e.path().filename().string());
}

}  // namespace

letter letter_of(const std::string& packed) {
  letter l;
  l.date = field(packed, offsetof(pktmsgtype, datetime), sizeof(pktmsgtype::datetime));
  std::size_t at = pktmsgfixedsize;
  std::string* strings[] = {&l.to, &l.from, &l.subject};
  for (std::string* s : strings) {
    // The packed order is to, from, subject, while the stored header begins with from. Each string
    // must have its NUL: npos + 1 would wrap to 0 and start again in the fixed part.
    const std::size_t nul = packed.find('\0', at);
    *s = packed.substr(at, nul - at);
    at = nul + 1;
  }
  l.body = plain_text(packed.substr(at, packed.find('\0', at) - at));
  return l;
}

namespace {

// The area tag of a packed message, "" for netmail.
std::string tag_of(const std::string& packed) {
  std::size_t at = pktmsgfixedsize;
  for (int i = 0; i < 3; i++) at = packed.find('\0', at) + 1;
  if (packed.compare(at, 5, "AREA:") != 0) return {};
  // The length 4 is given because the set itself holds a NUL, at which a plain literal would be
  // cut off.
  const std::size_t end = packed.find_first_of(std::string("\r\n\x01\0", 4), at + 5);
  return upper(packed.substr(at + 5, end - at - 5));
}

std::string address(unsigned zone, unsigned net, unsigned node) {
  return std::to_string(zone) + ":" + std::to_string(net) + "/" + std::to_string(node);
}

// The label enters the pattern unescaped, so it must hold no character special to a regex. Without
// a match the result is -1, which a count of 0 cannot be confused with.
long count_after(const std::string& output, const char* label) {
  std::smatch m;
  if (!std::regex_search(output, m, std::regex(std::string(label) + R"(:\s+(\d+))"))) return -1;
  return std::stol(m[1]);
}

}  // namespace

std::string crashmail_program() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t pos = 0;
  while (pos <= dirs.size()) {
    std::size_t end = dirs.find(':', pos);
    if (end == std::string::npos) end = dirs.size();
    const fs::path candidate = fs::path(dirs.substr(pos, end - pos)) / "crashmail";
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate.string();
    pos = end + 1;
  }
  return {};
}

std::multiset<letter> letters_in_packets(const std::string& dir) {
  std::multiset<letter> out;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    if (!is_packet_file(e)) continue;
    for (const std::string& m : whole_messages(contents(e.path()))) out.insert(letter_of(m));
  }
  return out;
}

tossed toss(const std::string& dir, const std::string& work) {
  const std::string inbound = work + "/inbound", base = work + "/base";
  for (const char* d : {"/inbound", "/base", "/outbound", "/temp"})
    fs::create_directories(work + d);

  // The packets under names of the form the tosser looks for; the tags and
  // destinations they carry.
  std::set<std::string> tags, akas;
  int n = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    if (!is_packet_file(e)) continue;
    const std::string bytes = contents(e.path());
    char name[16];
    std::snprintf(name, sizeof name, "%08x.pkt", n++);
    fs::copy_file(e.path(), inbound + "/" + name);
    // A packet too short for a header is still copied for the tosser to meet, but has no address
    // or tags to give.
    if (bytes.size() < pktheadersize) continue;
    pktheadertype h;
    std::memcpy(&h, bytes.data(), sizeof h);
    akas.insert(address(h.destzone != 0 ? h.destzone : 1, h.destnet, h.destnode));
    for (const std::string& m : whole_messages(bytes)) {
      const std::string tag = tag_of(m);
      if (!tag.empty()) tags.insert(tag);
    }
  }
  if (akas.empty()) akas.insert("1:200/2");
  // The set is sorted as text, so 1:200/10 comes before 1:200/2; the first one serves all areas.
  const std::string aka = *akas.begin();

  const std::string config = work + "/crashmail.prefs";
  std::ofstream c(config);
  c << "SYSOP \"Test\"\nLOGFILE \"" << work << "/crashmail.log\"\nLOGLEVEL 3\n"
    << "DUPEFILE \"" << work << "/dupes\" 200\nDUPEMODE IGNORE\nDEFAULTZONE 1\n"
    << "INBOUND \"" << inbound << "\"\nOUTBOUND \"" << work << "/outbound\"\n"
    << "TEMPDIR \"" << work << "/temp\"\nCREATEPKTDIR \"" << work << "/temp\"\n"
    << "PACKETDIR \"" << work << "/outbound\"\nSTATSFILE \"" << work << "/stats\"\n";
  for (const std::string& a : akas) c << "AKA " << a << "\nDOMAIN \"FidoNet\"\n";
  c << "NETMAIL \"NETMAIL\" " << aka << " MSG \"" << base << "/netmail\"\n"
    << "AREA \"BAD\" " << aka << " MSG \"" << base << "/bad\"\n";
  int k = 0;
  for (const std::string& t : tags) {
    // Directories are numbered, not named after the tag, which may hold characters unfit for a
    // path.
    c << "AREA \"" << t << "\" " << aka << " MSG \"" << base << "/area" << k++ << "\"\n";
  }
  // The configuration must be flushed to disk before the program reads it.
  c.close();

  tossed out;
  run_options opts;
  opts.program = crashmail_program();
  opts.args = {"SETTINGS", config, "TOSS", "NOSECURITY"};
  const run_result r = run_in(work, opts);
  out.output = r.output;
  out.bad = count_after(r.output, "Bad messages");
  out.imported = count_after(r.output, "Imported messages");
  for (const std::string& name : listing(inbound)) out.left.insert(name);
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(base)) {
    if (!e.is_regular_file() || e.path().extension() != ".msg") continue;
    const std::string bytes = contents(e.path());
    letter l;
    l.from = field(bytes, 0, 36);
    l.to = field(bytes, 36, 36);
    l.subject = field(bytes, 72, 72);
    l.date = field(bytes, 144, 20);
    l.body =
        plain_text(bytes.size() > msgheadersize ? field(bytes, msgheadersize, std::string::npos)
                                                : std::string());
    out.stored.insert(l);
  }
  return out;
}

}  // namespace testing_support
