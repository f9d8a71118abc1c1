/*
 * Takes a file's device, inode and size from stat calls, and later locks a name only if all three
 * still match. A caller can get the fileid from state_of_open or state_of_name, hands it to
 * lock_if_unchanged, and ends with unlock. cut_stream and set_mtime stand apart from this and work
 * on a stream being written. The calls that record a reason share one static buffer, which
 * state_error returns.
 */
#include "platform/filestate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/closer.h"
#include "platform/crashpoint.h"

namespace dos {
namespace {

// Each failure overwrites the last and success leaves it alone, so it means something only right
// after a failing call. Text past 319 characters is cut. state_of_open and state_of_name never
// fill it.
char why[320];

void failed(const char* name, const char* reason) {
  std::snprintf(why, sizeof why, "%s: %s", name, reason);
}

fileid id_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<int64_t>(st.st_size)};
}

bool plain(const char* name) { return *name != '\0' && std::strchr(name, '/') == nullptr; }

}  // namespace

bool state_of_open(const held& hold, std::FILE* stream, filestate& state) {
  const int fd = hold.fd >= 0 ? hold.fd : stream != nullptr ? ::fileno(stream) : -1;
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return false;
  state.id = id_of(st);
  state.changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return true;
}

bool state_of_name(const char* name, fileid& id) {
  struct stat st;
  if (!plain(name) || ::lstat(name, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  id = id_of(st);
  return true;
}

int64_t wall_clock() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<int64_t>(now.tv_sec) + crashpoint_clock_ahead()) * 1000000000 + now.tv_nsec;
}

int lock_if_unchanged(const char* name, const fileid& id, filelock& lock) {
  lock = filelock{};
  if (!plain(name)) {
    failed(name, "not a plain name");
    return -1;
  }
  const int fd = closer::with_room(
      [name] { return ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW); });
  if (fd < 0) {
    failed(name, std::strerror(errno));
    return -1;
  }
  // Under our lock nobody that locks can be writing it; the identity and
  // size say that nobody that does not lock has written it since.
  struct stat st;
  // The flock lasts as long as its descriptor: success hands fd to `lock` and returns at once,
  // while every other branch falls through to the close, which drops the lock, and returns r.
  int r = 1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    failed(name, "in use by another process");
  } else if (::fstat(fd, &st) != 0) {
    failed(name, std::strerror(errno));
    r = -1;
  } else if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_dev) != id.dev ||
             static_cast<uint64_t>(st.st_ino) != id.ino) {
    failed(name, "no longer the file that was read");
  } else if (static_cast<int64_t>(st.st_size) != id.size) {
    failed(name, "changed since it was read");
  } else {
    lock.fd = fd;
    return 0;
  }
  ::close(fd);
  return r;
}

void unlock(filelock& lock) {
  if (lock.fd < 0) return;
  ::close(lock.fd);
  lock.fd = -1;
}

// Without the flush, buffered bytes would land after the cut. Without the seek, a file cut from
// 150 bytes to 100 would get its next write at 150, with 50 zero bytes before it.
int cut_stream(std::FILE* stream, int64_t size) {
  const int fd = ::fileno(stream);
  if (std::fflush(stream) != 0 || fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
      std::fseek(stream, 0, SEEK_END) != 0) {
    failed("stream", std::strerror(errno));
    return -1;
  }
  return 0;
}

// The flush goes first because a later write of the buffer would renew the time. An mtime of
// 1500000000 splits into 1 second and 500000000 nanoseconds.
int set_mtime(std::FILE* stream, int64_t mtime) {
  const int fd = ::fileno(stream);
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // the access time is nobody's business here
  times[1].tv_sec = static_cast<time_t>(mtime / 1000000000);
  times[1].tv_nsec = static_cast<long>(mtime % 1000000000);
  if (std::fflush(stream) != 0 || fd < 0 || ::futimens(fd, times) != 0) {
    failed("stream", std::strerror(errno));
    return -1;
  }
  return 0;
}

const char* state_error() { return why; }

}  // namespace dos
