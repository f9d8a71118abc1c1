// The damage record of the packet being read: a line of text built as the
// events come, so that a packet with thousands of junk stretches costs no
// more memory than a clean one.
#include "app/damage.h"

#include <cstdio>
#include <cstring>

namespace {

char text[damagetextsize];  // the events that fit, ", " between them
unsigned long more;         // events that did not fit
bool damaged;
bool inside;  // damage before the end: junk, a read error, a message not merged
// The longest tail: ", and 4294967295 more".
constexpr std::size_t tailroom = 24;

void note(const char* event) {
  damaged = true;
  const std::size_t used = std::strlen(text);
  const std::size_t need = (used == 0 ? 0 : 2) + std::strlen(event);
  if (more > 0 || used + need + tailroom >= sizeof text) {
    more++;
    return;
  }
  std::snprintf(text + used, sizeof text - used, "%s%s", used == 0 ? "" : ", ", event);
}

}  // namespace

void damage_reset() {
  text[0] = '\0';
  more = 0;
  damaged = false;
  inside = false;
}

void note_junk(long first, long last) {
  char event[64];
  std::snprintf(event, sizeof event, "junk at %ld-%ld", first, last);
  note(event);
  inside = true;
}

void note_cut(long offset) {
  char event[64];
  std::snprintf(event, sizeof event, "cut message at %ld", offset);
  note(event);
}

void note_no_terminator(long offset) {
  char event[64];
  std::snprintf(event, sizeof event, "no terminator at %ld", offset);
  note(event);
}

void note_read_error(long offset) {
  char event[64];
  std::snprintf(event, sizeof event, "read error at %ld", offset);
  note(event);
  inside = true;
}

void note_too_long(long offset, long size) {
  char event[64];
  std::snprintf(event, sizeof event, "message of %ld bytes at %ld", size, offset);
  note(event);
  inside = true;
}

bool source_damaged() { return damaged; }
bool source_cut_short() { return damaged && !inside; }

const char* source_damage() {
  // note() left room for the tail, so the line stays below damagetextsize;
  // the array is larger only for the compiler's length check.
  static char line[damagetextsize + 40];
  if (more == 0) return text;
  std::snprintf(line, sizeof line, "%s, and %lu more", text, more);
  return line;
}
