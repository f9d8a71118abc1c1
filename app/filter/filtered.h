// --keep-filtered: the echomail that the area filter drops is kept, per
// group, in a packet of its own, <base>.flt, under the group's header. The
// name does not end in the packet extension, so neither a tosser nor a later
// run reads it; a sysop renames it to .pkt to toss it after all.
//
// Each dropped message must be in exactly one .flt, also after a kill or a
// failed write. So the file is written as <base>.flw, and becomes <base>.flt
// only at the end of a run that left no source behind. While it is .flw its
// sources may still be in the directory, and the run that reads them again
// (the next one, which takes up what an interrupted run left, or reads the
// sources a failed write gave back their names) does not keep a message
// again that a .flw already holds. A .flw that is not a whole packet was
// never synced, so no source of it has gone: it is deleted, and its
// messages are kept again from their sources.
#pragma once

#include <cstddef>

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
// The name of the group's file once made (e.g. "0000b001.flw"), else "".
const char* filtered_name();

// Before the scan: every .flw an earlier run left is read; a whole one's
// messages are not kept again by this run, a cut one is deleted.
void filtered_takeup();
// At the end of the run: when no source this run read is left, none got
// back its packet name and no write failed, every .flw (this run's and
// those taken up) becomes .flt.
void filtered_settle();
