// What made the packet last read by getmessages unsafe to delete: junk
// skipped, a message cut off by the end of the file, a read error, a message
// too long for the master buffer or malformed (app/merge/malformed.h). The reader
// notes each event once; the group stage asks after the packet is read, and
// keeps a damaged source for the sysop to look at instead of deleting it.
#pragma once

// Forgets the last packet's damage; getmessages calls it first.
void damage_reset();
// Junk from packet offset `first` to `last`, both included.
void note_junk(long first, long last);
// A message starting at `offset` that the end of the file cut short.
void note_cut(long offset);
// The packet ends at `offset` without a terminator: whole messages may be
// missing after it.
void note_no_terminator(long offset);
// Reading failed at `offset`; nothing after it was read.
void note_read_error(long offset);
// A message of `size` bytes at `offset` that does not fit the empty buffer.
void note_too_long(long offset, long size);
// A message at `offset` that a tosser would refuse (app/merge/malformed.h).
void note_malformed(long offset);

// True when the packet last read had any of the above.
bool source_damaged();
// True when its only damage was at its end: a cut last message or a missing
// terminator, as an output whose writing was interrupted has.
bool source_cut_short();
// True when its end was cut: a message or the terminator missing there,
// as a packet still being written has it.
bool source_ends_cut();
// One line saying what and where, such as "junk at 120-124, cut message at
// 5000", at most damagetextsize - 1 characters; events past that are
// counted as "and N more". Empty when the packet was clean. Valid until the
// next getmessages.
const char* source_damage();
constexpr unsigned damagetextsize = 160;
