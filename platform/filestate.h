// What a source packet is on disk while a run has it: which file, how long,
// and when it last changed. The run compares these before and after it
// reads a packet, so that a packet still being written, or written to after
// its read, is never deleted or kept as damaged in place of being read
// again.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform/dosfile.h"

namespace dos {

// A file as it stands: its identity and size, and its last change of any
// kind (its status change time: a mailer gives a received file the
// sender's modification time, so that tells nothing of when it arrived), in
// nanoseconds since 1970.
struct filestate {
  fileid id;
  int64_t changed = 0;
};

// The file held by `hold`, or, when it is not held, the one `stream` was
// opened on. False when it cannot be told.
bool state_of_open(const held& hold, std::FILE* stream, filestate& state);

// The file exactly `name` stands for now, not through a symbolic link.
// False when there is none.
bool state_of_name(const char* name, fileid& id);

// Nanoseconds since 1970 by the clock change times are kept in.
int64_t wall_clock();

// A lock on a file taken by lock_if_unchanged.
struct filelock {
  int fd = -1;
};
// Locks exactly `name` when it is still the file `id` describes, of the
// same size, and keeps the lock in `lock` (unlock it after the rename it
// guards). 0 locked; 1 changed or held by another process, -1 failed (both
// not locked; state_error() says why).
int lock_if_unchanged(const char* name, const fileid& id, filelock& lock);
void unlock(filelock& lock);

// Cuts the file written through `stream` to its first `size` bytes, the
// stream's buffer written out first, and goes on writing at its end. 0, or
// -1 on failure (see state_error()).
int cut_stream(std::FILE* stream, int64_t size);

// Gives the file written through `stream` the modification time `mtime`
// (nanoseconds since 1970), its buffer written out first. 0, or -1 (see
// state_error()).
int set_mtime(std::FILE* stream, int64_t mtime);

// Why the last failing call of this module failed, with the file name.
const char* state_error();

}  // namespace dos
