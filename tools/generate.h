// Realistic inbound directories for benchmarks: what a hub's inbound holds
// after a busy night, made the same way for the same seed.
//
// A set holds packets named with 8 lower-case hex digits, in header groups
// (links) that differ from one another in one header field: the node, the
// password, the point or the product data. Per packet the message count is
// spread widely (median near 60 on the larger sets, some of several hundred);
// messages are mostly 0.5 to 3 KB with a tail to 60 KB. Echomail goes to a
// few hundred areas with uneven (Zipf-like) traffic, some tags written in
// lower case; 3 % is netmail. Subjects carry reply prefixes ("Re: ", "RE: ",
// "Re: 12: "), dates spread over months and a few are written weekday first.
// An AREAS.BBS lists most areas. With damage, some packets hold runs of junk
// between messages (never the byte 2, so the reader slides over them onto the
// next message) and some end in a cut message without a terminator. With
// copies, some packets come twice, under another name, as when a mailer
// repeats a session cut short, until some 10 % of the messages are copies.
#pragma once

#include <cstdint>
#include <string>

namespace gen {

enum class setsize { small, medium, large };

// "small", "medium" or "large".
bool parse_setsize(const std::string& text, setsize& size);
const char* setsize_name(setsize size);

// The shape of a set.
struct plan {
  uint32_t packets;   // packet files
  uint32_t messages;  // messages over all packets
  uint32_t groups;    // header groups (links)
  uint32_t areas;     // echomail areas with traffic
};
plan plan_of(setsize size);

struct options {
  setsize size = setsize::small;
  uint64_t seed = 1;
  bool damage = false;
  bool copies = false;
};

// What was written.
struct report {
  uint32_t packets = 0;
  uint32_t messages = 0;  // complete messages, netmail included
  uint32_t netmail = 0;
  uint32_t groups = 0;
  uint32_t areas = 0;          // areas with traffic
  uint32_t listed = 0;         // of those, listed in AREAS.BBS
  uint32_t junk_packets = 0;   // packets with junk between messages
  uint32_t cut_packets = 0;    // packets whose last message is cut
  uint32_t copy_packets = 0;   // packets that are another's copy (in packets, bytes)
  uint32_t copied = 0;         // messages in them (not in messages)
  uint64_t bytes = 0;          // bytes of all packet files
  uint32_t median_count = 0;   // median messages per packet
  uint32_t largest_count = 0;  // most messages in one packet
};

// Fills the existing directory `dir` with a set and its areas.bbs. False,
// with `error` saying why, when a file cannot be written.
bool generate(const std::string& dir, const options& opts, report& out, std::string& error);

// One well-formed packet of `messages` messages drawn as in a set (seeded,
// header and terminator included), for benchmarks that work in memory.
std::string sample_packet(uint64_t seed, uint32_t messages);

}  // namespace gen
