// Stands in for the DOS file services the program was designed on: opening
// with sharing codes and text or binary modes, directory listings, rename
// and delete, on a case-blind file system.
//
// Guarantees:
// - Names are case-blind: an existing file is found whatever the case of its
//   spelling on disk (the exact, lower-case and upper-case spellings are
//   tried first, the lower-case one first for a name in upper case; then an
//   index of the directory's names kept by this module). A file created by
//   `_fsopen` in mode "wb" that did not exist is spelled in lower case.
// - A name never leaves the current directory: names holding '/' are refused.
// - `_fsopen` with sharing code 16 takes an exclusive advisory lock without
//   waiting and fails when another process holds one; code 64 takes none.
//   The lock is taken before "wb" empties the file.
// - Mode "rt" drops every CR byte and ends the file at a 0x1A byte.
// - `rename` never replaces: it fails, changing nothing, when the new name
//   exists in any case or the old one is missing. The old name is found
//   case-blind; the new name is spelled in lower case on disk, like every
//   file the program creates.
// - The listing reports names in upper case, sizes clamped to 32 bits,
//   0 for a directory; "." and ".." are not listed. The names are taken at
//   `opendir`, the sizes as each entry is read: a file renamed or deleted
//   meanwhile is passed over, and a renamed one does not come round again.
// - After a failure, `last_error()` says why ("file name: reason").
// Leaves out: wildcards other than "*.*", paths, attributes, dates, and
// anything but regular files and directories (no FIFOs, devices, sockets).
#pragma once

#include <cstdint>
#include <cstdio>

namespace dos {

constexpr int SH_DENYRW = 16;  // deny others reading and writing
constexpr int SH_DENYNO = 64;  // deny others nothing

// Opens `name` in the current directory with mode "rb", "wb" or "rt" and a
// sharing code; null when missing, refused or held by another process.
std::FILE* _fsopen(const char* name, const char* mode, int share);

struct dirent {
  char d_name[256];  // name as listed, upper-cased
  int32_t d_size;    // size in bytes; 0 for a directory
};
struct DIR;

// Lists the current directory; `pattern` must be "*.*". Null on failure.
DIR* opendir(const char* pattern);
// The next entry, or null at the end. The record is overwritten by the next call.
dirent* readdir(DIR* dir);
// As readdir, but passes over every entry for which `keep(name, context)`,
// given the upper-case name, is false, before its size is looked up: a walk
// that wants few of the entries does not pay for the sizes of the rest.
dirent* readdir_if(DIR* dir, bool (*keep)(const char* name, const void* context),
                   const void* context);
int closedir(DIR* dir);

// 0 on success, -1 on failure (see last_error()).
int rename(const char* oldname, const char* newname);
int unlink(const char* name);

// Commits a stream to disk: flushes its buffer, syncs the file, and syncs
// the current directory when this module created a file in it since it was
// last synced, so that a new file's name is on disk too. 0 on success, -1
// on failure (see last_error()).
int commit(std::FILE* stream);

// Why the last failing call of this module failed, with the file name.
const char* last_error();

}  // namespace dos
