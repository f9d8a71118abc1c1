// What the area filter threw away: the echomail dropped in this run,
// counted per area tag, shown at the end of the run.
#pragma once

#include <cstdint>

// Counts one dropped message of `tag` (the text after "AREA:", up to the end
// of its line). Tags are the same area when the filter would take them for
// the same: blanks around them ignored, a to z taken as A to Z.
void note_dropped(const char* tag);
// Dropped messages counted so far, and the areas they belong to.
uint32_t dropped_messages();
uint32_t dropped_areas();
// Prints one "* " line per area with its count, most first (in the order
// first seen among equal counts), at most a screenful, the rest summed up
// as "and N more"; nothing when nothing was dropped.
void show_dropped_areas();
// Forgets every count (for tests).
void forget_dropped();
