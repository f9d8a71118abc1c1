// A real tosser for end-to-end tests: Debian's crashmail tosses packets into
// a fresh *.MSG base, and what it stored is read back, to be compared with
// what the packets hold.
#pragma once

#include <set>
#include <string>
#include <tuple>

namespace testing_support {

// A message as a tosser stores it: the fields a base keeps of it, the text
// without the lines a tosser takes away or adds (the AREA line, kludges,
// SEEN-BY).
struct letter {
  std::string from, to, subject, date, body;
  bool operator<(const letter& o) const {
    return std::tie(from, to, subject, date, body) <
           std::tie(o.from, o.to, o.subject, o.date, o.body);
  }
  bool operator==(const letter& o) const {
    return std::tie(from, to, subject, date, body) ==
           std::tie(o.from, o.to, o.subject, o.date, o.body);
  }
};

// The crashmail program, or "" when it is not installed.
std::string crashmail_program();

struct tossed {
  std::string output;            // what crashmail printed
  long bad = -1;                 // its count of bad messages; -1 when not shown
  long imported = -1;            // its count of imported messages
  std::set<std::string> left;    // what the inbound holds afterwards
  std::multiset<letter> stored;  // every message in the base, BAD and netmail areas included
};

// Tosses the packet files (*.pkt in any case) of `dir`, copied into an
// inbound under the fresh directory `work`, into a *.MSG base there, with a
// configuration written for them: an area per tag they carry, a BAD area,
// the packets' destinations as our addresses, no security checks,
// duplicates ignored.
tossed toss(const std::string& dir, const std::string& work);

// A packed message (fixed part through the text's NUL) as a tosser would
// store it.
letter letter_of(const std::string& packed);

// The messages of the packet files (*.pkt in any case) of `dir`, as a
// tosser would store them.
std::multiset<letter> letters_in_packets(const std::string& dir);

}  // namespace testing_support
