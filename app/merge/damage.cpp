// The damage record of the packet being read: a line of text built as the
// events come, so that a packet with thousands of junk stretches costs no
// more memory than a clean one.
#include "app/merge/damage.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

char text[damagetextsize];  // the events that fit, ", " between them
unsigned long more;         // events that did not fit
bool damaged;
bool inside;  // damage before the end: junk, a read error, a message not merged
bool cutend;  // a message or the terminator missing at the end
// The longest tail: ", and 4294967295 more".
constexpr std::size_t tailroom = 24;

// Notes one event, `before_end` when it lies before the packet's end.
[[gnu::format(printf, 2, 3)]] void note(bool before_end, const char* format, ...) {
  char event[64];
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(event, sizeof event, format, args);
  va_end(args);
  damaged = true;
  inside = inside || before_end;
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
  cutend = false;
}

void note_junk(long first, long last) { note(true, "junk at %ld-%ld", first, last); }
void note_cut(long offset) {
  note(false, "cut message at %ld", offset);
  cutend = true;
}
void note_no_terminator(long offset) {
  note(false, "no terminator at %ld", offset);
  cutend = true;
}
void note_read_error(long offset) { note(true, "read error at %ld", offset); }
void note_too_long(long offset, long size) {
  note(true, "message of %ld bytes at %ld", size, offset);
}

void note_malformed(long offset) { note(true, "malformed message at %ld", offset); }

bool source_damaged() { return damaged; }
bool source_cut_short() { return damaged && !inside; }
bool source_ends_cut() { return cutend; }

const char* source_damage() {
  // note() left room for the tail, so the line stays below damagetextsize;
  // the array is larger only for the compiler's length check.
  static char line[damagetextsize + 40];
  if (more == 0) return text;
  std::snprintf(line, sizeof line, "%s, and %lu more", text, more);
  return line;
}
