// Who may read what a group makes. Its output and its .flt hold the mail of
// its sources, so they take the permission bits every one of the sources
// has, less the umask: packets a mailer kept 0600 (private netmail) come out
// 0600, never world-readable. A run as root (cron) gives them the owner and
// group of the sources when these all agree, else those of the directory:
// a tosser that runs as the mail user can read them, and they are not
// root's.
//
// The output exists before its group's last source is read, so it is made
// readable by its maker alone (see create_output) and given the group's
// access at the group's end, before it is synced: no wider access is ever
// visible, also not for a moment nor to a process that opened it early.
#pragma once

#include <cstdio>

#include "platform/dosfile.h"

// A group starts: no source noted yet.
void groupaccess_begin();
// A source of the group is being read: held as `hold`, or when not held
// (hold.fd -1) open as `source`.
void groupaccess_note(const dos::held& hold, std::FILE* source);
// Gives `file`, made for the group and named `name`, the group's access.
// Nothing in a dry run, or when no source could be looked at. A failure is
// reported on a "* " line; the file then keeps its maker's access alone,
// which loses nothing.
void groupaccess_give(std::FILE* file, const char* name);
