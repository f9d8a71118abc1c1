// check_output: after a run over a copy of a pristine set, checks that the
// directory holds exactly what the run had to make of it.
//
//   check_output PRISTINE OUTPUT [--unsorted] [--index N] [--buffer BYTES]
//
// - Every message that the AREAS.BBS filter keeps in the pristine packets
//   is in the outputs exactly once, byte for byte, in the output of its
//   header group; no other message is there. A message that the group's
//   packets hold more than once is there once (Vorn drops the copies), or
//   as often as they hold it with --unsorted (the floor keeps them).
// - One output per group that kept a message; its header is byte for byte
//   the header of one of the group's packets. A group that kept nothing may
//   leave a 60-byte .new file. A damaged source may be kept as <base>.bad,
//   byte for byte the pristine <base>.pkt. A source cut at its end, copied
//   a moment before the run, may be left as it lies under its packet name
//   (a packet still arriving), its messages then in no output. No other
//   file is left (sources, .kll).
// - Each output is well formed and made of sorted runs (area, subject, date
//   as Vorn orders them). A run ends only where a flush ended: after N
//   messages (the index) or once BYTES bytes were held (the master buffer);
//   so every stretch between two places where the order drops holds at
//   least N messages or BYTES bytes, the last one excepted. --unsorted
//   checks everything but the order (for the floor program).
// Prints one summary line; exit code 0 when all holds, 1 otherwise.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/base/vorn.h"
#include "app/merge/reader.h"
#include "app/scan/dirscan.h"
#include "bench/packetscan.h"

namespace {

namespace fs = std::filesystem;

struct key {
  uint32_t signature;
  uint32_t size;
  uint64_t hash;
  bool operator==(const key&) const = default;
};
struct key_hash {
  std::size_t operator()(const key& k) const {
    return k.hash ^ (uint64_t{k.signature} << 17) ^ k.size;
  }
};

struct group_info {
  std::set<std::string> headers;  // the 58 header bytes of each member
  uint64_t kept = 0;              // messages the filter keeps
  int outputs = 0;                // output packets found for it
};

int errors = 0;
void error(const char* format, const std::string& a, const std::string& b = "") {
  if (++errors <= 20) {
    std::fprintf(stderr, "check_output: ");
    std::fprintf(stderr, format, a.c_str(), b.c_str());
    std::fprintf(stderr, "\n");
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string upper(std::string s) {
  for (char& c : s) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return s;
}

std::string extension_of(const std::string& name) {
  const std::size_t dot = name.find('.');
  return dot == std::string::npos ? "" : upper(name.substr(dot));
}

key key_of(uint32_t signature, const char* bytes, std::size_t size) {
  return {signature, static_cast<uint32_t>(size),
          std::hash<std::string_view>{}(std::string_view(bytes, size))};
}

// ---- the order of Vorn's output -------------------------------------------
bool ends_line(unsigned char c) { return c == 0 || c == 1 || c == 10 || c == 13; }
unsigned char up(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

int linecmp(const char* s1, const char* s2, bool fold) {
  for (;; s1++, s2++) {
    unsigned char a = static_cast<unsigned char>(*s1), b = static_cast<unsigned char>(*s2);
    if (fold) {
      a = up(a);
      b = up(b);
    }
    if (a != b) return a < b ? -1 : 1;
    if (ends_line(a)) return 0;
  }
}

struct sortkey {
  const char* area;
  const char* subject;
  uint32_t date;
};

sortkey sortkey_of(const char* msg, const scan::message& m) {
  static const char netmail[] = "";
  const char* text = msg + m.text;
  const char* area = std::strncmp(text, "AREA:", 5) == 0 ? text + 5 : netmail;
  const char* s = msg + m.subject;
  if (up(s[0]) == 'R' && up(s[1]) == 'E' && s[2] == ':' && s[3] == ' ') s += 4;
  if (s[0] >= '0' && s[0] <= '9' && s[1] >= '0' && s[1] <= '9' && s[2] == ':') s += 3;
  return {area, s, datekey(msg + offsetof(pktmsgtype, datetime))};
}

int order(const sortkey& a, const sortkey& b) {
  int r = linecmp(a.area, b.area, false);
  if (r == 0) r = linecmp(a.subject, b.subject, true);
  if (r == 0 && a.date != b.date) r = a.date < b.date ? -1 : 1;
  return r;
}

// Messages of a packet Vorn wrote: back to back from the header, each
// starting with the byte 2, ended by exactly the terminator.
bool parse_output(const std::string& bytes, std::vector<scan::message>& out) {
  out.clear();
  if (bytes.size() < pktheadersize + 2) return false;
  std::size_t pos = pktheadersize;
  const std::size_t n = bytes.size();
  while (pos + 2 < n || (pos + 2 == n && (bytes[pos] != 0 || bytes[pos + 1] != 0))) {
    if (pos + pktmsgfixedsize > n || bytes[pos] != 2) return false;
    std::size_t at = pos + pktmsgfixedsize;
    std::size_t ends[4];
    for (std::size_t& end : ends) {
      end = bytes.find('\0', at);
      if (end == std::string::npos) return false;
      at = end + 1;
    }
    out.push_back({pos, at - pos, ends[2] + 1 - pos, ends[1] + 1 - pos});
    pos = at;
  }
  return pos + 2 == n && bytes[pos] == 0 && bytes[pos + 1] == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: check_output PRISTINE OUTPUT [--unsorted] [--index N] [--buffer BYTES]\n");
    return 2;
  }
  const fs::path pristine = argv[1], output = argv[2];
  bool sorted = true;
  uint64_t index_run = 3250, buffer_run = 0x400000 - 0x10000;
  for (int i = 3; i < argc; i++) {
    if (std::strcmp(argv[i], "--unsorted") == 0) {
      sorted = false;
    } else if (std::strcmp(argv[i], "--index") == 0 && i + 1 < argc) {
      index_run = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--buffer") == 0 && i + 1 < argc) {
      buffer_run = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "check_output: unknown argument %s\n", argv[i]);
      return 2;
    }
  }

  // What the pristine set asks for.
  for (const auto& e : fs::directory_iterator(pristine)) {
    if (upper(e.path().filename().string()) == "AREAS.BBS") scan::load_areas(read_file(e.path()));
  }
  std::map<std::string, std::string> sources;  // lower-case base -> bytes, for .bad files
  std::unordered_map<key, int64_t, key_hash> expected;
  std::map<uint32_t, group_info> groups;
  uint64_t expected_total = 0;
  for (const auto& e : fs::directory_iterator(pristine)) {
    const std::string name = e.path().filename().string();
    const std::size_t dot = name.find('.');
    if (extension_of(name) != ".PKT" || dot == 0 || dot > 8 || !e.is_regular_file()) continue;
    const std::string bytes = read_file(e.path());
    if (bytes.size() <= static_cast<std::size_t>(emptypktsize)) continue;
    std::string base = name.substr(0, dot);
    for (char& c : base) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    sources[base] = bytes;
    pktheadertype h;
    std::memcpy(&h, bytes.data(), sizeof h);
    if (h.pkttype != 2) continue;
    const uint32_t signature = header_signature(h);
    group_info& g = groups[signature];
    g.headers.insert(bytes.substr(0, pktheadersize));
    scan::messages(bytes.data(), bytes.size(), [&](const scan::message& m) {
      if (!scan::kept(bytes.data() + m.offset, m)) return;
      expected[key_of(signature, bytes.data() + m.offset, m.size)]++;
      g.kept++;
      expected_total++;
    });
  }

  if (sorted) {
    for (auto& [k, count] : expected) {
      expected_total -= static_cast<uint64_t>(count - 1);
      count = 1;
    }
  }

  // What the run left.
  uint64_t found_total = 0, runs_total = 0, outputs = 0, most_runs = 0, bad = 0, left = 0;
  std::vector<scan::message> msgs;
  for (const auto& e : fs::directory_iterator(output)) {
    const std::string name = e.path().filename().string();
    const std::string ext = extension_of(name);
    if (upper(name) == "AREAS.BBS") continue;
    if (ext == ".BAD" && e.is_regular_file()) {
      const auto s = sources.find(name.substr(0, name.find('.')));
      if (s == sources.end() || s->second != read_file(e.path())) {
        error("%s: kept as damaged, but not a source byte for byte", name);
      }
      bad++;
      continue;
    }
    if (!e.is_regular_file() || (ext != ".PKT" && ext != ".NEW")) {
      error("%s: left in the directory", name);
      continue;
    }
    const std::string bytes = read_file(e.path());
    if (!parse_output(bytes, msgs)) {
      std::string base = name.substr(0, name.find('.'));
      for (char& c : base) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      const auto s = sources.find(base);
      if (ext != ".PKT" || s == sources.end() || s->second != bytes) {
        error("%s: not a well-formed packet", name);
        continue;
      }
      // Left for a later run as still arriving: its messages are in no output.
      pktheadertype h;
      std::memcpy(&h, bytes.data(), sizeof h);
      const uint32_t signature = header_signature(h);
      scan::messages(bytes.data(), bytes.size(), [&](const scan::message& m) {
        if (!scan::kept(bytes.data() + m.offset, m)) return;
        expected[key_of(signature, bytes.data() + m.offset, m.size)]--;
        groups[signature].kept--;
      });
      left++;
      continue;
    }
    pktheadertype h;
    std::memcpy(&h, bytes.data(), sizeof h);
    const auto g = groups.find(header_signature(h));
    if (g == groups.end() || g->second.headers.count(bytes.substr(0, pktheadersize)) == 0) {
      error("%s: header of no source packet", name);
      continue;
    }
    if (ext == ".NEW") {
      if (!msgs.empty() || g->second.kept != 0) error("%s: output left with its .new name", name);
      continue;
    }
    if (++g->second.outputs > 1) error("%s: a second output for one group", name);
    outputs++;

    uint64_t runs = 1, run_count = 0, run_bytes = 0;
    sortkey last{};
    for (std::size_t i = 0; i < msgs.size(); i++) {
      const char* msg = bytes.data() + msgs[i].offset;
      auto it = expected.find(key_of(g->first, msg, msgs[i].size));
      if (it == expected.end() || it->second == 0) {
        error("%s: message at offset %s not expected (foreign, or written twice)", name,
              std::to_string(msgs[i].offset));
      } else {
        it->second--;
      }
      found_total++;
      if (!sorted) continue;
      const sortkey k = sortkey_of(msg, msgs[i]);
      if (i > 0 && order(last, k) > 0) {
        // The order drops: a flush must have ended just before.
        if (run_count < index_run && run_bytes < buffer_run) {
          error("%s: out of order at offset %s, inside a sorted run", name,
                std::to_string(msgs[i].offset));
        }
        runs++;
        run_count = run_bytes = 0;
      }
      last = k;
      run_count++;
      run_bytes += msgs[i].size;
    }
    runs_total += runs;
    most_runs = std::max(most_runs, runs);
  }

  uint64_t missing = 0, extra = 0;
  for (const auto& [k, count] : expected) {
    if (count > 0) missing += static_cast<uint64_t>(count);
    if (count < 0) extra += static_cast<uint64_t>(-count);
  }
  if (extra > 0) error("%s messages in the outputs of sources left%s", std::to_string(extra));
  if (missing > 0) error("%s messages missing from the outputs%s", std::to_string(missing));
  for (const auto& [signature, g] : groups) {
    if (g.kept > 0 && g.outputs == 0) error("group %s: no output", std::to_string(signature));
  }

  std::printf("check_output: %s: %llu groups, %llu outputs, %llu of %llu messages",
              errors == 0 ? "ok" : "FAILED", static_cast<unsigned long long>(groups.size()),
              static_cast<unsigned long long>(outputs),
              static_cast<unsigned long long>(found_total),
              static_cast<unsigned long long>(expected_total));
  if (sorted) {
    std::printf(", %llu sorted runs (at most %llu in one output)",
                static_cast<unsigned long long>(runs_total),
                static_cast<unsigned long long>(most_runs));
  }
  if (bad > 0) std::printf(", %llu kept as .bad", static_cast<unsigned long long>(bad));
  if (left > 0) std::printf(", %llu left still arriving", static_cast<unsigned long long>(left));
  std::printf(", %d errors\n", errors);
  return errors == 0 ? 0 : 1;
}
