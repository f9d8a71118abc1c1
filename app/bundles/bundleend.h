// Where a bundle ends: whether a ZIP or LHA archive is whole, and how many
// entries a ZIP archive's central directory may hold, read from the bytes
// themselves before any archive reader is let at them.
//
// Guarantees: every read is at an offset of its own (the file's position is
// not used, so another thread may read the same file); memory stays a few
// pages whatever the archive says of itself.
#pragma once

#include <cstdint>
#include <cstdio>

namespace bundle {

// True when the LHA archive `file` (`size` bytes) is whole: its headers,
// walked from byte 0 (levels 0, 1 and 2), end at the end mark, and the
// mark is the file's last byte. Anything else, a header cut or of another
// level, bytes after the mark, is not.
bool lha_whole(std::FILE* file, int64_t size);

// True when the ZIP archive `file` (`size` bytes) ends with its end of
// central directory record, comment and all.
bool zip_whole(std::FILE* file, int64_t size);

// True when the central directory of the whole ZIP archive `file` may hold
// more than `most` entries: its end record (or its ZIP64 end record) says
// so, or more than `most` entry signatures stand where a reader would look
// for the directory.
bool zip_crowded(std::FILE* file, int64_t size, unsigned most);

}  // namespace bundle
