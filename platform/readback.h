// Stands in for reading back, through a file's own handle, bytes the program
// wrote to it earlier: DOS let a program seek a file it had open for
// writing and read it there. Here the bytes are read at an offset, leaving
// the stream's position and buffer as they are.
//
// Guarantees: only bytes already handed to the system are seen (a stream's
// buffer is not looked at); a read cut by a signal is taken up again.
// Leaves out: streams with no file of their own (a sink, memory), which
// cannot be read back and fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace dos {

// Reads up to `size` bytes at `offset` of the file `stream` writes to. The
// count read (fewer only at the file's end), or -1 on failure: the file is
// not open for reading, or the read failed (errno says why).
long read_at(std::FILE* stream, int64_t offset, void* buffer, std::size_t size);

}  // namespace dos
