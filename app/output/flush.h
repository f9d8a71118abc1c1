// Sort and flush: writes the indexed messages in order to the group's
// output packet and deletes the sources whose messages are all written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

extern const char endoflinechars[4];  // ^A, LF, CR: with NUL, what ends a line

// Set by the first failed write, flush, sync or close of outfile. From then
// on nothing is deleted, no further message is read, and the run ends with
// exit_write_failed once the sources are given back their names.
extern bool writefailed;
// Set when a source changed while or after it was read and got back its
// packet name: what of it is in an output is in it again, and the run ends
// with exit_source_changed so that nothing tosses before a run has read
// both.
extern bool sourcechanged;
// The first index entry of the source being read, set before it is read; a
// flush that writes entries from there writes some of that source and sets
// sourceflushed. Each flush starts the index afresh (sourcefirst 0).
extern uint32_t sourcefirst;
extern bool sourceflushed;

// Reports a failure of the output packet, "* Write failed: <detail>" on a
// line of its own, and sets writefailed.
void output_failed(const char* detail);
// The same for the error number of a failed stream call.
void output_failed_errno(int err);

// Compare two lines, ended by NUL, ^A, LF or CR: -1, 0 or 1.
int strlinecmp(const char* s1, const char* s2);
int strlineicmp(const char* s1, const char* s2);  // a-z taken as A-Z
// The output order of two index entries: area (case-sensitive, netmail
// first), subject (case-blind), then date key.
int compare(const void* op1, const void* op2);
// Sorts the index entries in use.
void sortstuff();
// Sorts and writes the index's messages to outfile, starts their way to the
// disk, and empties the index. The sources stay until the group's end.
void dump_memory();
// A group's output whole: commits `output` to disk (one sync of the file,
// and of the directory for its name), then deletes the sources read into
// groups up to `group` (see next_kll_group). False after a failure
// (writefailed is set).
bool kill_completed_sources(std::FILE* output, int group);
// Deletes the source `name` (its .kll name) when this run read it to its
// end and it is still the file that was read, unchanged; a damaged one is
// kept as .bad instead, and one that changed gets back its packet name.
void make_old_die(char* name);
// The source `name`, a .kll this run made, changed while or after it was
// read (`why`): it gets back its packet name, and sourcechanged is set.
void give_back_changed(const char* name, const char* why);
