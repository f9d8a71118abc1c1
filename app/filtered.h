// --keep-filtered: the echomail that the area filter drops is kept, per
// group, in a packet of its own, <base>.flt, under the group's header. The
// name does not end in the packet extension, so neither a tosser nor a later
// run reads it; a sysop renames it to .pkt to toss it after all.
#pragma once

#include <cstddef>

extern bool keepfiltered;  // set by getoptions from --keep-filtered

// A group starts; its output is <base>.new. No file is made until a message
// is kept.
void filtered_begin_group(const char* base);
// Keeps a dropped message of `size` bytes: the first one of the group
// creates the file and writes the group header (packetheader). A failure is
// reported as a failed write of the output (writefailed), so that no source
// is deleted whose dropped mail is not on disk.
void filtered_keep(const char* message, std::size_t size);
// The bytes of messages kept so far in the group.
long filtered_kept();
// Takes back what was kept after filtered_kept() gave `mark` (a source left
// for a later run drops its messages again then); a file made for nothing
// else is not kept at the group's end.
void filtered_take_back(long mark);
// The group ends: the terminator, the file synced (before any source of the
// group can be deleted) and closed. True on success and when the group kept
// nothing.
bool filtered_end_group();
// The name of the group's file once made (e.g. "0000b001.flt"), else "".
const char* filtered_name();
