// Messages that a tosser following FTS-0001 refuses. Merged, one of them
// would have the tosser set aside the whole output, and with it every good
// message of the group; so the reader keeps it out of the merge and its
// source is kept as .bad (app/merge/damage.h) once the good messages are on disk.
#pragma once

// The limits, in bytes before the field's NUL.
constexpr long maxnamelength = 35;     // to-name and from-name
constexpr long maxsubjectlength = 71;  // subject
constexpr long datelength = 19;        // the date fills its 20-byte field, NUL last

// What is wrong with a message, or `field` null when nothing is.
struct fieldfault {
  const char* field = nullptr;  // "to-name", "from-name", "subject", "date"
  long length = 0;              // bytes before its NUL (20 for a date without one)
  const char* limit = "";       // what it may be, in words
};

// Checks the message at `message`: its 34-byte fixed part, then its strings,
// `subject` and `text` being the offsets of the subject and the text from
// the end of the fixed part.
fieldfault check_fields(const char* message, long subject, long text);

// Reports a malformed message that starts at packet offset `offset`: a line
// for each of the first few of a run, and a note in the packet's damage
// record, which keeps the source.
void refuse_malformed(long offset, const fieldfault& fault);

// The line that counts the malformed messages of the run not shown one by
// one; nothing when there were none.
void show_unshown_malformed();
