// The directory as it is, symbolic links included, and opening a file a
// run means to take whole, told apart by why it could not be had.
//
// The packet listing passes over links; an archive of mail that is a link
// must be reported, not silently left, so the bundles are looked for here.
//
// Guarantees: every entry but "." and ".." is listed with its spelling on
// disk, whether it is a symbolic link (never followed), a regular file, its
// size and modification time; `open_locked` opens exactly the name given,
// never through a link, and takes an exclusive advisory lock without
// waiting, which stays with the open file until it is closed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace dos {

struct entry {
  std::string name;   // as spelled on disk
  bool link = false;  // a symbolic link (not followed)
  bool regular = false;
  int64_t size = 0;
  int64_t mtime = 0;  // nanoseconds since 1970
};

// Every entry of the current directory whose name `keep` accepts (given the
// name as spelled on disk). False when the directory cannot be listed.
bool list_entries(bool (*keep)(const char* name), std::vector<entry>& out);

enum class open_result { opened, missing, link, held, not_regular, failed };
// Opens exactly `name` for reading with the lock; `file` is set only when
// opened. last_error() says why for the others.
open_result open_locked(const char* name, std::FILE*& file);

}  // namespace dos
