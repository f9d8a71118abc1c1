/*
 * Measures a message's date, names and subject against fixed limits and reports the first that
 * fails. The reader calls check_fields once all four strings are in its buffer, and passes a fault
 * to refuse_malformed. The count kept there spans packets, so show_unshown_malformed belongs after
 * the last one.
 */
#include "app/merge/malformed.h"

#include <cstddef>
#include <cstring>

#include "app/base/vorn.h"
#include "app/merge/damage.h"
#include "console/vidkit.h"

namespace {

// A run with many of them would otherwise fill the screen with them.
constexpr unsigned long shownmax = 20;
unsigned long refused;

}  // namespace

fieldfault check_fields(const char* message, long subject, long text) {
  fieldfault f;
  const char* date = message + offsetof(pktmsgtype, datetime);
  const void* datenul = std::memchr(date, 0, sizeof(pktmsgtype::datetime));
  // A date without a NUL counts as 20 and so fails, as a short one does.
  const long datelen = datenul == nullptr ? static_cast<long>(sizeof(pktmsgtype::datetime))
                                          : static_cast<const char*>(datenul) - date;
  const char* strings = message + pktmsgfixedsize;
  const long to = static_cast<long>(std::strlen(strings));
  // Takes off two NULs: "Al" and "Bob" put the subject at 7, and 7 - 2 - 2 = 3.
  const long from = subject - to - 2;
  const long subj = text - subject - 1;
  if (datelen != datelength) {
    f = {"date", datelen, "19 and a NUL"};
  } else if (to > maxnamelength) {
    f = {"to-name", to, "at most 35"};
  } else if (from > maxnamelength) {
    f = {"from-name", from, "at most 35"};
  } else if (subj > maxsubjectlength) {
    f = {"subject", subj, "at most 71"};
  }
  return f;
}

void refuse_malformed(long offset, const fieldfault& fault) {
  if (++refused <= shownmax) {
    // Short enough for one line of the screen at the offsets of real packets.
    cprintf("* Malformed message at %ld not merged: %s of %ld bytes (%s)\r\n", offset, fault.field,
            fault.length, fault.limit);
  }
  // Outside the display limit, so that messages past the twentieth are still noted.
  note_malformed(offset);
}

void show_unshown_malformed() {
  if (refused > shownmax) {
    cprintf("* %lu more malformed messages not merged\r\n", refused - shownmax);
  }
}
