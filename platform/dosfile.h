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
//   0 for a directory, and each file's modification time (0 for a
//   directory); "." and ".." are not listed. The names are taken at
//   `opendir`, the sizes as each entry is read: a file renamed or deleted
//   meanwhile is passed over, and a renamed one does not come round again.
// - Mode "wbx" creates a new file only, spelled in lower case: it fails
//   when that name is taken by anything (a file, a directory, a FIFO, a
//   dangling symbolic link), and never follows a link. A case twin of it is
//   not looked for (callers that must not make one ask taken() first). The
//   file is made with the permission bits 0600, less the umask (its maker's
//   alone, whatever it will hold), and its descriptor reads as well as
//   writes (see readback.h).
// - The exact-name calls (`open_exact`, `rename_exact`, `unlink_same`) act
//   on the one spelling they are given, never on a case twin, and never
//   through a symbolic link: they are for files the program listed or made
//   itself and follows from step to step. They cost no look at the file's
//   status but where they say so: a busy inbound pays per packet only the
//   listing's and the deletion's.
// - After a failure, `last_error()` says why ("file name: reason"); after
//   a failed `_fsopen`, errno says it too (EMFILE: no descriptor left).
// Leaves out: wildcards other than "*.*", paths, attributes, and
// anything but regular files and directories (no FIFOs, devices, sockets,
// and no symbolic links: the listing passes over them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace dos {

constexpr int SH_DENYRW = 16;  // deny others reading and writing
constexpr int SH_DENYNO = 64;  // deny others nothing

// Opens `name` in the current directory with mode "rb", "wb" or "rt" and a
// sharing code; null when missing, refused or held by another process.
std::FILE* _fsopen(const char* name, const char* mode, int share);

// Opens exactly `name`, as spelled, with mode "rb" and a sharing code,
// never through a symbolic link. Null when missing, a link, or held by
// another process. Whether it is a regular file is the listing's word: a
// FIFO or directory put in its place since reads as an empty file.
std::FILE* open_exact(const char* name, const char* mode, int share);

// Which file a name stood for, and how long it was: a deletion checks that
// the name still stands for the same file, unchanged.
struct fileid {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = -1;
};

// Renames exactly `oldname` to `newname`, spelled in lower case; fails,
// changing nothing, when that spelling of `newname` is taken by anything.
// (A case twin of it is not looked for: callers that must not make one ask
// taken() first.) 0 or -1.
int rename_exact(const char* oldname, const char* newname);
// As rename_exact, but `newname` is spelled as given: a file that came in
// under a name of its sender's keeps it through the names the run gives it.
int rename_spelled(const char* oldname, const char* newname);

// Deletes exactly `name` when it is still the file `id` describes, of the
// same size, and no other process holds a lock on it. 0 deleted; 1 kept
// because it changed or is held (last_error() says which); -1 failed.
int unlink_same(const char* name, const fileid& id);

// A packet held open and locked from its scan until it is read and renamed,
// so that no process that locks can write to it in between, and what is
// read is the file that was listed.
struct held {
  int fd = -1;        // -1: not held
  bool full = false;  // not held because no more files could be opened
};
// Opens exactly `name` as open_exact does ("rb", sharing code 16) and
// keeps it. Not held (fd -1) when missing, a link or held by another
// process; `full` when the process may open no more files, in which case
// the caller can still open it by name for the moment it needs it.
held hold_exact(const char* name);
// Reads up to `size` bytes at `offset` of a held file: the count read, 0
// at its end, -1 on failure.
long read_held(const held& hold, void* buffer, std::size_t size, int64_t offset);
// A stream reading a held file from its start, with a buffer of its own
// (leave it: most packets fit and take one read). Closing it leaves the
// file held; the stream must be closed before the file is released.
std::FILE* stream_over(const held& hold);
// Gives up a held file (drops its lock); a file not held is left alone.
void release(held& hold);

// True when `name` is taken in any case by anything: a file, a directory,
// a FIFO, a symbolic link (dangling or not).
bool taken(const char* name);

struct dirent {
  char d_name[256];    // name as listed, upper-cased
  char d_ondisk[256];  // the same name as spelled on disk
  int32_t d_size;      // size in bytes; 0 for a directory
  uint64_t d_dev;      // the file's identity as listed, for a later
  uint64_t d_ino;      //   deletion to check against (see fileid)
  int64_t d_mtime;     // last modification, nanoseconds since 1970; 0 for a directory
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

// Syncs the current directory: every rename, creation and deletion made
// in it so far is on disk. 0, or -1 (see last_error()).
int sync_directory();

// Makes `count` streams and the current directory durable at once: flushes
// each, then syncs the whole file system the directory is on, which costs
// one wait however many files there are (where that cannot be done, each
// file is synced, then the directory). The streams come in the order they
// were opened: a write-back failure since the first was opened fails the
// call. 0, or -1 (see last_error()).
int sync_together(std::FILE* const* streams, std::size_t count);

// Begins committing a stream on a thread of its own and returns at once:
// its buffer is handed to the system first, then the file and, as commit
// does, the directory are synced while the caller goes on. The commit()
// of the same stream waits for it and tells how it went; nothing may be
// written to the stream meanwhile, and it must not be closed before. One
// commit is under way at a time: any other commit waits for it first. 0,
// or -1 when the buffer could not be handed over (see last_error()).
int commit_begin(std::FILE* stream);

// One piece of a gathered write: `size` bytes at `data`.
struct piece {
  const void* data;
  std::size_t size;
};
// Writes `count` pieces to a stream, in order, after what the stream holds:
// straight from where they lie to the file, in as few system calls as the
// system allows, without a copy through the stream's buffer (a stream with
// no file of its own takes them through its buffer). Returns how many
// pieces were written whole; fewer after a failure, with errno set.
std::size_t write_pieces(std::FILE* stream, const piece* pieces, std::size_t count);

// A stream that takes every byte written to it and keeps none: what a dry
// run writes its outputs to. Null when it cannot be made.
std::FILE* open_sink();

// Hands a stream's buffered bytes to the system and asks it to start
// writing them to disk without waiting for them, so that a later commit has
// little left to wait for. 0, or -1 when the bytes could not be handed over
// (see last_error()); a system that cannot start the writing early is no
// failure.
int start_writeback(std::FILE* stream);

// Why the last failing call of this module failed, with the file name.
const char* last_error();

}  // namespace dos
