// Archives written byte by byte, where no archiver would write them so: LHA
// of each header level, a ZIP whose central directory lists far more
// entries than it has members, and a ZIP cut short after a member that
// inflates to gigabytes.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/bundles.h"

namespace testing_support {

// An LHA archive of `members` (stored, "-lh0-"), every header of `level`
// (0, 1 or 2), then the end mark. `extended`: each header carries extended
// headers besides the name (a level 1 header counts them in its packed
// size).
std::string lha_archive(const std::vector<bundle_member>& members, int level,
                        bool extended = false);

// A ZIP archive of the stored members `locals`, whose central directory
// lists `entries` entries: one for each member, then the last member's
// again and again. Its end record tells the count, in a ZIP64 end record
// too when `zip64`; `told`, when not 0, is the count the end record gives
// instead (no more than 65535, without ZIP64).
std::string crowded_zip(const std::vector<bundle_member>& locals, std::size_t entries, bool zip64,
                        std::size_t told = 0);

// A case of crowded_zip's shapes, for the tables of tests over them.
struct crowded_case {
  const char* name;
  std::size_t entries;  // in the central directory
  bool zip64;
  std::size_t told;  // what the end record says, when not the truth
};
inline void PrintTo(const crowded_case& c, std::ostream* os) { *os << c.name; }

// A ZIP archive cut short, with no central directory: "1.PKT" (`packet`,
// stored), then "BOMB.PKT", deflated, its sizes in a descriptor after its
// data: a packet header and zeros, `bomb_size` bytes in all (give or take
// 258), from about a thousandth of that; then the start of a third member.
struct cut_bomb_bundle {
  std::string bytes;
  std::string packet;       // the bytes of 1.PKT
  std::uint64_t bomb_size;  // what BOMB.PKT inflates to
  std::string deflated;     // BOMB.PKT's data as stored
};
cut_bomb_bundle cut_bomb(std::uint64_t bomb_size);

}  // namespace testing_support
