// The AREAS.BBS filter list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The most characters of an area tag that the filter looks up.
constexpr std::size_t maxareatag = 511;

// Reads AREAS.BBS into areas/totalareas, or leaves the filter off.
// Ends the program with 1 (no memory) or 254 (more than 10000 tags).
void readareasbbs();
// True when echomail of `tag` (as it stands after "AREA:") passes the
// filter: its bytes, upper-cased, are those of a listed tag.
bool area_listed(const char* tag);
// Makes `tags`, in any order, the filter list as readareasbbs would from
// an AREAS.BBS listing them (upper-cased, one value each), for a caller that
// has no file: the tests.
void set_area_list(const std::vector<std::string>& tags);
