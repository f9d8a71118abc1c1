// The message reader: moves the messages of one source packet into the
// master buffer and indexes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The room the master buffer keeps past mastersize: a message that starts
// below mastersize and fits it is stored where it starts. A longer one is
// moved to the start of the buffer once the buffer is flushed; only one
// longer than the whole block (mastersize + maxmsgsize) is passed over, with
// a console line, and noted as damage (app/merge/damage.h).
constexpr int32_t maxmsgsize = 0x10000;

// Reads every message of `file`, positioned just past its header, into the
// master buffer and the index, flushing whenever either is full. Returns at
// the end of the file, at a read error, or after a failed write of the output;
// `file` is then read ahead by up to a chunk and is only good for ferror and
// fclose. What made the packet unsafe to delete is in its damage record
// (app/merge/damage.h) until the next call. Echomail the filter drops is counted
// (app/filter/dropped.h) and, with --keep-filtered, kept (app/filter/filtered.h).
void getmessages(std::FILE* file);
// Copies `orig` up to its first NUL, CR, LF or ^A and ends `dest` with a NUL.
void strcrlfcpy(char* dest, const char* orig);
// The same, copying at most `room` - 1 characters.
void strcrlfncpy(char* dest, const char* orig, std::size_t room);
// The sort key of an FTS-0001 DateTime text: its seconds since 1970 read
// as a UTC time, fields out of range carried over as mktime does, taken
// modulo 2^32.
uint32_t datekey(const char* ftsc);
