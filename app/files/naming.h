// The names of the files a run makes, and the leftovers of an interrupted
// run that the take-up (app/run/takeup.h) gave back.
//
// A source becomes <base>.kll once it has been read and is deleted after its
// messages are on disk in the output; an output is written as <base>.new and
// gets the packet extension at the end of the run. Both kinds hold mail, so
// a run deletes, renames or empties only the ones it made itself, and keeps
// their names here. The ones an earlier run left (it was killed, or the
// machine went down) are turned back into ordinary packets before the scan
// by the take-up, so that their messages are read like any other input:
// none is lost, and the copies of them an output already holds are dropped
// as duplicates.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/dosfile.h"

// Room for a built name: a base name as listed, a dot, an extension, a NUL.
constexpr std::size_t namesize = 256 + 1 + 80;

// A source this run renamed to `name` (the .kll file, as spelled on disk)
// once all of it was read; `id` is the file as it was read, `origin` its
// name before, `damage` what was wrong with it ("" for a clean packet: a
// damaged one is kept as .bad instead of deleted).
void note_kll(const char* name, const dos::fileid& id, const char* origin = "",
              const char* damage = "");
// The source `name`, noted when it became .kll, is read: `size` bytes of
// it, with `damage` as note_kll takes it.
void settle_kll(const char* name, int64_t size, const char* damage);
// What note_kll noted of a source.
struct kllsource {
  std::string name;    // as spelled on disk
  dos::fileid id;      // the file as read: only that file, unchanged, may go
  std::string origin;  // the packet's name when it was read
  std::string damage;  // what was wrong with it; empty for a clean packet
  int group;           // the group it was read into
};
// The source `name` as noted, when it is a .kll this run made and has not
// forgotten; null otherwise. Valid until the next note_kll or forget_kll.
const kllsource* made_kll(const char* name);
// The source `name` is gone: deleted, given back its packet name, or kept.
void forget_kll(const char* name);
// Sources this run renamed to .kll that are still there.
std::size_t pending_klls();
// Calls `func` with the name of every source this run renamed to .kll, read
// into group `group` or an earlier one, and not yet deleted, oldest first.
// `func` may forget the name.
void each_kll_upto(int group, void (*func)(char* name));
// A new group starts: the sources noted from now on belong to it. Returns
// its number.
int next_kll_group();
// The number of the group whose sources are noted now.
int kll_group();

// An output this run wrote to the end as <base>.new with at least one
// message in it: the rename pass gives it the packet extension. The base
// is the one the output was created with, in lower case.
void note_new(const char* base);
// True when <base>.new (base compared ignoring case) is such an output.
bool made_new(const char* base);
void forget_new(const char* base);
// Calls `func` with the base of every output noted and not forgotten,
// oldest first. `func` may forget the name.
void each_new(void (*func)(char* base));

// Stores in `base` a name of 8 hex digits for which no <base>.new,
// <base>.kll, <base>.bad, <base>.flt, <base>.flw or <base>.<pkte> is taken. False when
// none could be found.
bool freshname(char (&base)[9]);
// Renames exactly `oldname` to <base>.<pkte>, or, when that name is taken,
// to a fresh one; the name given is stored in `newname`. 0, or -1 when no
// rename succeeded (the file keeps its name).
int rename_to_packet(const char* oldname, const char* base, char (&newname)[namesize]);
// The same with another extension: <base>.<extension>, or a fresh base.
int rename_keeping(const char* oldname, const char* base, const char* extension,
                   char (&newname)[namesize]);

// The output of group `group` and of every group before it is on disk: the
// sources read into them may go, and never get their packet names back.
void note_synced(int group);
// The last group whose output is on disk (see note_synced); -1 while none is.
int synced_group();
// Every source noted by note_kll and not forgotten, oldest first (a copy).
std::vector<kllsource> noted_klls();
// The base of a file name: up to its first dot.
std::string base_of(const std::string& name);

// Notes `name` (as spelled on disk) as a leftover given a packet name
// elsewhere (a member of a bundle an interrupted run had committed): it is
// read in this run before the packets waiting.
void note_leftover(const char* name);
// True when `name` (as spelled on disk) is a leftover the take-up gave a
// packet name, or, in a dry run, one it left where it lies.
bool taken_up(const char* name);
// How many leftovers the take-up found to read.
std::size_t taken_up_count();
// Notes `name` as the packet name a leftover .new was given by the take-up.
void note_taken_up_output(const char* name);
// True when `name` is the packet name a taken-up .new was given: an output
// an interrupted run was writing, whose cut end is no damage to the mail
// (every message of it was still in its source).
bool taken_up_output(const char* name);
