// Commits: a finished output made durable, its name with it, either at once
// (commit) or begun on a thread of its own while the run goes on
// (commit_begin, then commit), and the early start of its writing.
//
// Promises: when commit() returns 0, the stream's bytes are on disk, and
// so is the name of every file this module created before it began; the
// directory is synced before the file; one commit at most runs on the
// thread of its own, and it touches no state but its own record, so the
// program's thread may go on opening, renaming and deleting meanwhile; a
// sync of its that failed is told once, to the commit() of its stream or
// else to the next commit_begin(), and a directory sync it could not make
// is owed again. Each sync made is reported to the crash marks on the
// program's thread.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/closer.h"
#include "platform/crashpoint.h"
#include "platform/dosfile.h"
#include "platform/dosfile_internal.h"

namespace dos {

bool created_since_dir_sync = false;

// Hands a stream's buffered bytes to the system. False (reason recorded)
// when there is no stream or the bytes could not be written.
static bool flush_stream(std::FILE* stream) {
  if (stream == nullptr) {
    fail("(null)", "no stream");
    return false;
  }
  if (std::fflush(stream) != 0) {
    const int err = errno;
    fail_errno(stream_name(::fileno(stream)).c_str(), err);
    return false;
  }
  return true;
}

// A descriptor of the current directory, for its sync; -1 with errno set.
static int opendir_fd() {
  return closer::with_room([] { return ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
}

// Syncs `fd`, then the current directory when `dir`: 0, or the errno of
// the step that failed, with `what` naming it. Touches no state of this
// module: it may run on another thread.
static int sync_file_and_dir(int fd, bool dir, const char*& what) {
  // The file's name lives in the directory: a new file is only safe once
  // that is on disk too, so the directory is synced when this module
  // created a file since its last sync. Renames (to .kll) and deletions need
  // no sync for safety: one lost in a crash leaves the file under its old
  // name, which the next run reads again; a message may then reach an
  // output twice, never be lost.
  //
  // The directory goes first: a journalling file system commits the file's
  // allocation with it, and the file's own sync then has only its data to
  // wait for. The other way round, the renames made meanwhile cost the
  // directory a commit of its own.
  if (dir) {
    what = "dir";
    const int d = opendir_fd();
    if (d < 0) return errno;
    const int r = ::fsync(d);
    const int err = errno;
    ::close(d);
    if (r != 0) return err;
  }
  what = "file";
  if (fd < 0 || ::fsync(fd) != 0) return fd < 0 ? EBADF : errno;
  return 0;
}

// Records why a sync failed: the directory's or the file's.
static void fail_sync(int fd, int err, const char* what) {
  fail_errno(std::strcmp(what, "dir") == 0 ? "." : stream_name(fd).c_str(), err);
}

// Tells the crash marks what a sync made durable, on the thread that runs
// the program: the directory (as it stood when its sync began) unless its
// own sync failed, the file when that succeeded too.
static void report_syncs(int fd, bool dir, int err, const char* what) {
  if (dir && (err == 0 || std::strcmp(what, "file") == 0)) crashpoint_synced_directory();
  if (err == 0) crashpoint_synced(fd);
}

namespace {

// The one commit that may be under way on a thread of its own (see
// commit_begin), and what became of it once it was waited for.
struct background_commit {
  std::FILE* stream = nullptr;
  int fd = -1;
  std::thread worker;
  bool dir = false;  // it syncs the directory too
  int err = 0;
  const char* what = "";

  // A run that ends while a sync is under way waits for it: the process
  // may not end with a thread of its own still running.
  ~background_commit() { wait(); }
  void wait() {
    if (worker.joinable()) worker.join();
  }
};

background_commit inflight;

}  // namespace

// Waits for the commit under way, if any; its outcome stays with it until
// commit() is asked for its stream. A directory sync it could not make is
// owed again.
static void finish_inflight() {
  if (!inflight.worker.joinable()) return;
  inflight.wait();
  report_syncs(inflight.fd, inflight.dir, inflight.err, inflight.what);
  if (inflight.err != 0 && inflight.dir) created_since_dir_sync = true;
}

static int commit_unmarked(std::FILE* stream) {
  if (stream != nullptr && stream == inflight.stream) {
    finish_inflight();
    inflight.stream = nullptr;
    if (inflight.err == 0) return 0;
    fail_sync(inflight.fd, inflight.err, inflight.what);
    return -1;
  }
  // A directory sync under way may cover this file's name: it must be done
  // before this commit can say so.
  finish_inflight();
  if (!flush_stream(stream)) return -1;
  const int fd = ::fileno(stream);
  const bool dir = created_since_dir_sync;
  const char* what = "";
  if (dir) crashpoint_syncing_directory();
  const int err = sync_file_and_dir(fd, dir, what);
  report_syncs(fd, dir, err, what);
  if (err != 0) {
    fail_sync(fd, err, what);
    return -1;
  }
  if (dir) created_since_dir_sync = false;
  return 0;
}

int commit_begin(std::FILE* stream) {
  finish_inflight();
  if (inflight.stream != nullptr) {
    // The one before was never asked for: a failure of it is told now,
    // since a second fsync would not make its lost pages durable.
    inflight.stream = nullptr;
    if (inflight.err != 0) {
      fail_sync(inflight.fd, inflight.err, inflight.what);
      return -1;
    }
  }
  if (!flush_stream(stream)) return -1;
  const int fd = ::fileno(stream);
  if (fd < 0) return 0;  // a sink: nothing to wait for
  inflight.stream = stream;
  inflight.fd = fd;
  inflight.dir = created_since_dir_sync;
  inflight.err = 0;
  inflight.what = "";
  if (inflight.dir) crashpoint_syncing_directory();
  created_since_dir_sync = false;
  try {
    inflight.worker = std::thread(
        [fd, dir = inflight.dir] { inflight.err = sync_file_and_dir(fd, dir, inflight.what); });
  } catch (const std::system_error&) {
    // No thread to be had: the commit is made when it is asked for.
    inflight.stream = nullptr;
    if (inflight.dir) created_since_dir_sync = true;
  }
  return 0;
}

int commit(std::FILE* stream) {
  const int r = commit_unmarked(stream);
  crashpoint("fileop/commit");
  return r;
}

int sync_directory() {
  // A commit under way may still owe the directory: it is waited for, and
  // this sync covers what it owed.
  finish_inflight();
  crashpoint_syncing_directory();
  const int d = opendir_fd();
  int err = d < 0 ? errno : 0;
  if (d >= 0) {
    if (::fsync(d) != 0) err = errno;
    ::close(d);
  }
  if (err == 0) {
    crashpoint_synced_directory();
    created_since_dir_sync = false;
  } else {
    fail_errno(".", err);
  }
  crashpoint("fileop/syncdir");
  return err == 0 ? 0 : -1;
}

int sync_together(std::FILE* const* streams, std::size_t count) {
  finish_inflight();
  for (std::size_t i = 0; i < count; i++) {
    if (!flush_stream(streams[i])) return -1;
  }
  crashpoint_syncing_directory();
  const int d = opendir_fd();
  int err = d < 0 ? errno : 0;
  // The file system is synced through the first stream when there is one:
  // syncfs(2) reports the write-back errors of the file system since the
  // descriptor it is given was opened, and the first stream was opened
  // before any of the others was written, so that a member's bytes lost by
  // the system's own write-back before this call still fail it. (The
  // directory is opened only now.) The directory's names are on the same
  // file system and synced with it.
  const int on = count > 0 ? ::fileno(streams[0]) : d;
  const char* failed = ".";
  if (on >= 0) err = ::syncfs(on) == 0 ? 0 : errno;
  if (err != 0 && d >= 0) {
    // One file at a time, then the names.
    err = 0;
    for (std::size_t i = 0; i < count && err == 0; i++) {
      if (::fdatasync(::fileno(streams[i])) != 0) {
        err = errno;
        failed = nullptr;
        fail_errno(stream_name(::fileno(streams[i])).c_str(), err);
      }
    }
    if (err == 0 && ::fsync(d) != 0) err = errno;
  }
  if (d >= 0) ::close(d);
  if (err == 0) {
    for (std::size_t i = 0; i < count; i++) crashpoint_synced(::fileno(streams[i]));
    crashpoint_synced_directory();
    created_since_dir_sync = false;
  } else if (failed != nullptr) {
    fail_errno(failed, err);
  }
  crashpoint("fileop/syncall");
  return err == 0 ? 0 : -1;
}

int start_writeback(std::FILE* stream) {
  if (!flush_stream(stream)) return -1;
  const int fd = ::fileno(stream);
  if (fd >= 0) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);  // a hint only
  crashpoint("fileop/writeback");
  return 0;
}

}  // namespace dos
