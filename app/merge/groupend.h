// The end of a group's output, one group behind the reading. A finished
// output's bytes are on their way to the disk when the next group starts;
// its sync, and the deletion of its sources, wait until that group is read
// too, so that the disk writes one group while the next is read and sorted
// instead of the run waiting for it. The cost: for a while the disk holds
// two groups' sources beside their outputs.
#pragma once

#include <cstdint>

// The group being read is complete in outfile (its last flush is done):
// writes the terminator and starts the bytes on their way, settles the
// group before it, and keeps this one pending. After a failed write (of
// this group or while settling the one before) every source whose output
// is not synced gets its packet name back and the outputs that hold
// nothing else go. `base`: the output's base name; `hasmessages`: the output holds at
// least one message. False when the run must stop writing (writefailed).
bool end_output(const char* base, bool hasmessages);

// Settles the pending output, if any: syncs it, deletes its group's
// sources, and notes it for the rename pass (or deletes it when it holds no
// message). Called when no group follows. False after a failure.
bool settle_outputs();

// Gives every source this run renamed to .kll and did not delete back its
// packet name (after a failed write, when its messages may not be on disk).
// The sources of groups whose output is synced are left as they are: their
// messages are on disk in that output, and a packet beside it would be a
// second copy for the tosser; a .kll is read again by the next run instead.
void keep_sources();
