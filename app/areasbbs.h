// The AREAS.BBS filter list.
#pragma once

#include <cstdint>

// Reads AREAS.BBS into areas/totalareas, or leaves the filter off.
// Ends the program with 1 (no memory) or 254 (more than 10000 tags).
void readareasbbs();
// True when echomail of `tag` (as it stands after "AREA:") passes the filter.
bool area_listed(const char* tag);
