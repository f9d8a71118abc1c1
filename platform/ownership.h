// Stands in for what DOS did not have: who a file belongs to and who may
// read it. The program gives each file it makes the access its sources had,
// never more, so that mail a mailer kept private stays private.
//
// Guarantees: a file's access is read from the open file itself (no name
// is looked up again); permission bits are the nine rwx bits only.
// Leaves out: access control lists, set-id and sticky bits.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform/dosfile.h"

namespace dos {

struct access {
  uint32_t mode = 0;  // permission bits, 0 to 0777
  uint32_t uid = 0;   // owner
  uint32_t gid = 0;   // group
};

// The access of the file `stream` reads or writes, or of the held file.
// False when it cannot be looked at (a stream with no file of its own).
bool access_of(std::FILE* stream, access& out);
bool access_of(const held& hold, access& out);
// The access of the current directory. False when it cannot be looked at.
bool directory_access(access& out);
// The permission bits the process takes away from every file it creates
// (its umask).
uint32_t creation_mask();
// True when the process may give a file to another owner (it runs as root).
bool may_give_away();

// Gives the file `stream` writes the permission bits `mode`. Null on
// success, else the reason.
const char* set_mode(std::FILE* stream, uint32_t mode);
// Gives the file `stream` writes to the owner `uid` and group `gid`. Null
// on success, else the reason.
const char* set_owner(std::FILE* stream, uint32_t uid, uint32_t gid);

}  // namespace dos
