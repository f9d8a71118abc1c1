// The names of the files a run makes, and the take-up of the files that an
// interrupted run left behind.
//
// A source becomes <base>.kll once it has been read and is deleted after its
// messages are on disk in the output; an output is written as <base>.new and
// gets the packet extension at the end of the run. Both kinds hold mail, so
// a run deletes, renames or empties only the ones it made itself, and keeps
// their names here. The ones an earlier run left (it was killed, or the
// machine went down) are turned back into ordinary packets before the scan,
// so that their messages are read like any other input: some may then reach
// an output twice, none is lost.
#pragma once

#include <cstddef>

// Room for a built name: a base name as listed, a dot, an extension, a NUL.
constexpr std::size_t namesize = 256 + 1 + 80;

// A source this run renamed to <base>.kll once all of it was read.
void note_kll(const char* base);
// True when <base>.kll (base compared ignoring case) is such a source and is
// still there.
bool made_kll(const char* base);
// The source <base>.kll is gone: deleted or given back its packet name.
void forget_kll(const char* base);
// Sources this run renamed to .kll that are still there.
std::size_t pending_klls();
// Calls `func` with the base of every source this run renamed to .kll and
// has not yet deleted, oldest first. `func` may forget the name.
void each_kll(void (*func)(char* base));

// An output this run wrote to the end as <base>.new with at least one
// message in it: the rename pass gives it the packet extension.
void note_new(const char* base);
// True when <base>.new (base compared ignoring case) is such an output.
bool made_new(const char* base);
void forget_new(const char* base);
// Calls `func` with the base of every output noted and not forgotten,
// oldest first. `func` may forget the name.
void each_new(void (*func)(char* base));

// True when a file of that name exists (in any case).
bool file_exists(const char* name);
// Stores in `base` a name of 8 hex digits for which no <base>.new,
// <base>.kll or <base>.<pkte> exists. False when none could be found.
bool freshname(char (&base)[9]);
// Renames `oldname` to <base>.<pkte>, or, when that name is taken, to a
// fresh one; the name given is stored in `newname`. 0, or -1 when no rename
// succeeded (the file keeps its name).
int rename_to_packet(const char* oldname, const char* base, char (&newname)[namesize]);

// Gives every source this run renamed to .kll and did not delete back its
// packet name (after a failed write, when its messages may not be on disk).
void keep_sources();

// Before the scan: every <base>.kll and <base>.new larger than 60 bytes that
// starts with a packet header becomes <base>.<pkte> again (or a fresh name
// when that is taken), so that this run reads it.
void takeup_leftovers();
