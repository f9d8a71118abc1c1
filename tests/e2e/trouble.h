// What the end-to-end trouble tests (a full disk, packets held by another
// program, few open files) share: an inbound of three groups whose every
// message is known, and a census of the messages a directory holds after a
// run, in every packet-like file left there.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/inbound.h"
#include "tests/support/process.h"
#include "tools/pktwriter.h"

namespace trouble {

namespace fs = std::filesystem;
using testing_support::contents;
using testing_support::listing;
using testing_support::message_end;
using testing_support::put_packet;
using testing_support::run_result;
using testing_support::temp_dir;
using testing_support::upper;

inline std::string extension_of(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : upper(name.substr(dot + 1));
}

// The whole messages of a packet file, in order. A file cut short by a
// failed write ends in part of a message, which is not counted.
inline std::vector<std::string> whole_messages(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t pos = pktheadersize;
  while (pos + pktmsgfixedsize <= bytes.size() && bytes[pos] != 0) {
    const std::size_t at = message_end(bytes, pos);
    if (at == std::string::npos) break;
    out.push_back(bytes.substr(pos, at - pos));
    pos = at;
  }
  return out;
}

// How the messages found in a directory's .pkt, .kll and .new files compare
// with the input.
struct census {
  std::size_t missing = 0;     // input messages found nowhere
  std::size_t duplicated = 0;  // extra copies of input messages
  std::size_t foreign = 0;     // messages that were never in the input
  std::size_t found = 0;       // messages found in all
};

inline census take_census(const std::string& dir, const std::map<std::string, int>& input) {
  std::map<std::string, int> seen;
  for (const std::string& name : listing(dir)) {
    const std::string ext = extension_of(name);
    if (ext != "PKT" && ext != "KLL" && ext != "NEW") continue;
    for (std::string& m : whole_messages(contents(fs::path(dir) / name))) seen[std::move(m)]++;
  }
  census c;
  for (const auto& [message, n] : input) {
    const auto it = seen.find(message);
    const int got = it == seen.end() ? 0 : it->second;
    if (got < n) c.missing += static_cast<std::size_t>(n - got);
    if (got > n) c.duplicated += static_cast<std::size_t>(got - n);
  }
  for (const auto& [message, n] : seen) {
    c.found += static_cast<std::size_t>(n);
    if (input.count(message) == 0) c.foreign += static_cast<std::size_t>(n);
  }
  return c;
}

// After a complete run: only packets are left, one per group, each whole.
inline void expect_only_packets(const std::string& dir, std::size_t groups) {
  std::size_t packets = 0;
  for (const std::string& name : listing(dir)) {
    if (extension_of(name) != "PKT") {
      ADD_FAILURE() << name << " left over";
      continue;
    }
    const auto p = pkt::parse_packet(contents(fs::path(dir) / name));
    EXPECT_TRUE(p && p->terminated) << name << " is not a whole packet";
    packets++;
  }
  EXPECT_EQ(packets, groups);
}

// An inbound of a few dozen packets in three groups, as several links
// would leave it: each message unique, of varied areas, subjects and sizes.
// A large inbound makes the first group hold more messages than the index
// takes (3250), all of one size, so that a flush in the middle of the group
// deletes sources before its output is finished.
struct inbound {
  static constexpr std::size_t groups = 3;
  static constexpr int large_packets = 12;    // of the first group, in a large inbound
  static constexpr int large_messages = 300;  // in each of them
  std::map<std::string, int> messages;        // every message, with its count
  std::map<std::string, std::size_t> group;   // packet file name -> its group
  std::size_t output_size[groups] = {};       // bytes of each group's output packet
  std::size_t large_message_size = 0;         // the one size of the first group's messages

  inbound(const temp_dir& dir, bool large) : inbound(dir.path(), large) {}

  inbound(const std::string& dir, bool large) {
    pktheadertype headers[groups] = {pkt::header(), pkt::header(), pkt::header()};
    std::memcpy(headers[1].password, "SECRET", 6);
    headers[2].orignode = 5;
    for (std::size_t g = 0; g < groups; g++) output_size[g] = pktheadersize + 2;

    static const char* const areas[] = {"FIDOTEST", "LINUX.GENERAL", "TECHTALK", ""};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun"};
    std::mt19937 rng(4711);
    int serial = 0;
    const int packets = large ? large_packets + 24 : 36;
    for (int n = 0; n < packets; n++) {
      const bool big = large && n < large_packets;
      const std::size_t g = big ? 0 : static_cast<std::size_t>(n % groups);
      pktheadertype h = headers[g];
      h.hour = static_cast<uint16_t>(n % 24);  // creation times differ within a group
      std::vector<pkt::message> in;
      const int count = big ? large_messages : 3 + static_cast<int>(rng() % 25);
      for (int i = 0; i < count; i++) {
        pkt::message m;
        char text[64];
        std::snprintf(text, sizeof text, "%02u %s 26  %02u:%02u:%02u",
                      static_cast<unsigned>(1 + rng() % 28), months[rng() % 6],
                      static_cast<unsigned>(rng() % 24), static_cast<unsigned>(rng() % 60),
                      static_cast<unsigned>(rng() % 60));
        m.date = text;
        std::snprintf(text, sizeof text, "Message %06d", serial++);
        if (big) {
          m.area = "FIDOTEST";
          m.subject = text;
          m.body = std::string(120, 'x') + "\r";
        } else {
          m.area = areas[rng() % 4];
          m.subject = rng() % 3 == 0 ? std::string("Re: ") + text : std::string(text);
          m.body = "Text of " + std::string(text) + "\r" + std::string(rng() % 500, 'y') + "\r";
        }
        in.push_back(std::move(m));
      }
      char name[16];
      std::snprintf(name, sizeof name, "%08x.pkt", 0x1000u + static_cast<unsigned>(n));
      put_packet(dir + "/" + name, h, in, messages);
      group[name] = g;
      for (const pkt::message& m : in) {
        const std::size_t size = pkt::message_bytes(m).size();
        output_size[g] += size;
        if (big) large_message_size = size;
      }
    }
  }

  // The output sizes of the groups, smallest first.
  std::vector<std::size_t> sorted_outputs() const {
    std::vector<std::size_t> sizes(std::begin(output_size), std::end(output_size));
    std::sort(sizes.begin(), sizes.end());
    return sizes;
  }

  // The packets of group `g` in table order.
  std::vector<std::string> members(const std::string& dir, std::size_t g) const {
    std::vector<std::string> out;
    for (const std::string& name : listing(dir)) {
      const auto it = group.find(name);
      if (it != group.end() && it->second == g) out.push_back(name);
    }
    return out;
  }
};

// After a complete run: every message there once (or at least once, when
// `exactly_once` is false), and only the outputs left.
inline void expect_complete_run(const run_result& r, const std::string& dir, const inbound& in,
                                bool exactly_once) {
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const census c = take_census(dir, in.messages);
  EXPECT_EQ(c.missing, 0u) << "messages lost";
  EXPECT_EQ(c.foreign, 0u);
  // Messages read again from an output kept after a failure may come twice.
  if (exactly_once) {
    EXPECT_EQ(c.duplicated, 0u);
  }
  expect_only_packets(dir, inbound::groups);
}

}  // namespace trouble
