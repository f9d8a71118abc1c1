// What the files of the DOS file services share and the program does not
// see: the record of why the last call failed, the name rules, the index of
// the current directory's names, the lock a sharing code asks for, and
// whether a file made since the directory's last sync still waits for one.
//
// Every open, listing, rename, deletion and commit of the interface passes
// a crash mark of the family "fileop" once the operation is done, so that
// the crash tests can stop a run after any one file operation of any
// phase. The functions here pass none: the public call that uses them does.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/dosfile.h"

namespace dos {

// Records why a call failed: "name: reason", or the text of `err`.
void fail(const char* name, const char* reason);
void fail_errno(const char* name, int err);

// The name behind a stream, for messages; only looked up when something failed.
std::string stream_name(int fd);

// The program works in the current directory only; anything else is refused.
bool plain_name(const char* name);

// Case mapping touches only the ASCII letters, so code page 437 bytes and
// UTF-8 sequences in names stay as they are.
inline char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowercased(const char* name);
std::string uppercased(const char* name);
bool has_lower(const char* name);

// Reads the current directory for an entry equal to `name` case-blind.
// False with errno set when none matches (ENOENT) or the directory cannot be read.
bool scan_for(const char* name, std::string& found);

// The names of the current directory folded to upper case, so that "is
// there a file of this name in any case" needs no failing lookups on disk:
// proving a name free that way for every rename and new file made a run
// quadratic in the files of the inbound. Only the program's own files ask
// it (an output's name, a fresh name, the packet name an output gets), a
// few times per group; the per-packet steps act on exact names and never
// look here. Read anew when the directory's modification time shows a
// change since it was read, ours or another process's; our own changes are
// entered as well, for the lookups before that. A change the time does not
// show (within one clock tick) can only let us make a case twin of another
// process's name, never replace it: creating and renaming never replace an
// exact name (O_EXCL, RENAME_NOREPLACE).
//
// It keeps a hash of each name, not the name: eight bytes a name, so that
// an inbound where a hundred thousand packets wait costs little memory. A
// name found is looked up on disk for its spelling; a hash shared by two
// names can only make a free name look taken, and another one is chosen.
struct name_index {
  int fd = -1;  // the directory indexed; held open so that its
                // inode number stays its own while we compare it
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};                             // as it was when the names were read
  std::vector<uint64_t> read;                   // the names' hashes as read, sorted
  std::unordered_map<uint64_t, int32_t> since;  // our changes since: +1 made, -1 gone

  static uint64_t key(const char* name);

  // How many names of the directory have hash `k`, as far as we know.
  long count(uint64_t k) const;

  void forget();

  // Reads every name of the current directory. False when it cannot be read.
  bool build(const struct stat& dir);

  // Finds `name` in any case. 1 found (its spelling in `found`, when
  // asked), 0 absent, -1 the index cannot be had (errno set).
  int find(const char* name, std::string* found);

  // Our own change to the current directory: `gone` no longer there, `made`
  // there now (either may be null). The directory's time moves with it, so
  // the next lookup reads the names anew; until then they are right.
  void changed(const char* gone, const char* made);
};

extern name_index dir_index;

// Directory entries this module created since the directory was last
// synced: only a new file's name must reach the disk before a commit
// returns (see commit).
extern bool created_since_dir_sync;

// Runs `op` (a call returning -1 with errno on failure) on the spelling of
// `name` that exists on disk: the exact and the lower-case spelling (the
// lower-case one first when the name is all upper case, as listing names
// are, while files we and Linux mailers write are in lower case), then the
// upper-case one, then whatever the index of the directory holds. Returns
// op's result, with the spelling it succeeded on in `used`; ENOENT in errno
// means no spelling matched.
template <class Op>
int caseblind(const char* name, Op op, std::string* used = nullptr) {
  const std::string lower_name = lowercased(name);
  const std::string upper_name = uppercased(name);
  const bool upper_only = !has_lower(name) && lower_name != name;
  const char* tries[3] = {upper_only ? lower_name.c_str() : name,
                          upper_only ? name : lower_name.c_str(), upper_name.c_str()};
  for (int i = 0; i < 3; i++) {
    bool tried = false;
    for (int j = 0; j < i; j++) tried = tried || std::strcmp(tries[j], tries[i]) == 0;
    if (tried) continue;
    const int r = op(tries[i]);
    if (r >= 0 || errno != ENOENT) {
      if (r >= 0 && used != nullptr) *used = tries[i];
      return r;
    }
  }
  std::string found;
  const int known = dir_index.find(name, &found);
  if (known == 0) {
    errno = ENOENT;
    return -1;
  }
  if (known < 0 && !scan_for(name, found)) return -1;
  const int r = op(found.c_str());
  if (r < 0 && errno == ENOENT) {
    // Gone since the index was read: it is read again at the next look.
    dir_index.forget();
    errno = ENOENT;
  }
  if (r >= 0 && used != nullptr) *used = found;
  return r;
}

// A stream reading `fd` as DOS text mode does, closing `fd` when it is
// closed. Null, with errno set and `fd` still open, when none can be had.
std::FILE* open_text_stream(int fd);

// Takes the exclusive lock that sharing code 16 asks for on `fd`, without
// waiting. False (fd closed, the reason recorded) when another process
// holds one.
bool take_lock(int fd, const char* name, int share);

}  // namespace dos
