// The directory with its links, and a whole-file open that says why not.
//
// Promises: a link is reported as one and never opened; the lock is taken
// on the very file opened, before a byte of it is read.
#include "platform/dosentries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/closer.h"
#include "platform/crashpoint.h"
#include "platform/dosfile.h"
#include "platform/dosfile_internal.h"

namespace dos {

// Appends to `out` without clearing it; when the directory cannot be opened, `out` is left as it
// was.
bool list_entries(bool (*keep)(const char* name), std::vector<entry>& out) {
  ::DIR* d = closer::with_room([] { return ::opendir("."); });
  if (d == nullptr) {
    fail_errno(".", errno);
    return false;
  }
  while (const ::dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (!keep(e->d_name)) continue;
    struct stat st;
    // Looks at the entry itself, not at what a link points to; otherwise `link` could never be
    // true.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
    entry item;
    item.name = e->d_name;
    item.link = S_ISLNK(st.st_mode);
    item.regular = S_ISREG(st.st_mode);
    item.size = static_cast<int64_t>(st.st_size);
    // Whole seconds scaled, plus the fraction: 2 s and 5 ns give 2000000005.
    item.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out.push_back(item);
  }
  ::closedir(d);
  return true;
}

static open_result open_locked_unmarked(const char* name, std::FILE*& file) {
  file = nullptr;
  if (!plain_name(name)) return open_result::failed;
  // O_NOFOLLOW makes a link fail with ELOOP, which is told apart below; O_NONBLOCK keeps a FIFO
  // without a writer from blocking the open.
  const int fd = closer::with_room(
      [name] { return ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW); });
  if (fd < 0) {
    const int err = errno;
    fail(name, err == ELOOP ? "a symbolic link" : std::strerror(err));
    return err == ELOOP    ? open_result::link
           : err == ENOENT ? open_result::missing
                           : open_result::failed;
  }
  // Asks the descriptor, not the name, so a file swapped in under that name meanwhile cannot be
  // the one checked.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    fail(name, "not a regular file");
    return open_result::not_regular;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Kept before close(), which may change errno.
    const int err = errno;
    ::close(fd);
    fail(name, err == EWOULDBLOCK ? "in use by another process" : std::strerror(err));
    return err == EWOULDBLOCK ? open_result::held : open_result::failed;
  }
  // On success the stream owns the descriptor, and fclose() drops the lock with it; on failure it
  // is still ours to close.
  file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    fail_errno(name, errno);
    ::close(fd);
    return open_result::failed;
  }
  return open_result::opened;
}

// The crash mark is passed whatever the outcome, failures included.
open_result open_locked(const char* name, std::FILE*& file) {
  const open_result r = open_locked_unmarked(name, file);
  crashpoint("fileop/open");
  return r;
}

}  // namespace dos
