// Renaming and deleting: by a name found case-blind, as DOS does, and by
// the exact name of a file the program listed or made and follows from
// step to step.
//
// Promises: a rename never replaces a file, and leaves the new name in
// lower case (rename_spelled() as it is given); unlink_same() deletes
// only the file that was read, unchanged and held by nobody, and its
// lock stays until the file is freed; the index of names learns of every
// change made here.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/closer.h"
#include "platform/crashpoint.h"
#include "platform/dosfile.h"
#include "platform/dosfile_internal.h"

namespace dos {
namespace {

// Moves `from` to `to` unless `to` exists, without a window in which
// another file of that name could be replaced.
int move_noreplace(const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
#endif
  // File systems without the flag: a hard link fails on an existing name too.
  if (::link(from, to) == 0) {
    if (::unlink(from) == 0) return 0;
    const int err = errno;
    ::unlink(to);
    errno = err;
    return -1;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return -1;
  // No hard links either (FAT, some network shares): test, then rename.
  struct stat st;
  if (::lstat(to, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return std::rename(from, to);
}

}  // namespace

static int rename_unmarked(const char* oldname, const char* newname) {
  if (!plain_name(oldname) || !plain_name(newname)) return -1;

  std::string from;
  if (caseblind(oldname, [&from](const char* p) {
        struct stat st;
        const int r = ::lstat(p, &st);
        if (r == 0) from = p;
        return r;
      }) != 0) {
    fail_errno(oldname, errno);
    return -1;
  }
  struct stat st;
  if (caseblind(newname, [&st](const char* p) { return ::lstat(p, &st); }) == 0) {
    fail_errno(newname, EEXIST);
    return -1;
  }
  if (errno != ENOENT) {
    fail_errno(newname, errno);
    return -1;
  }
  // The program builds new names from upper-case listing names ("%s.kll",
  // "%s.new", "%s.PKT"); the file it leaves is spelled in lower case, like
  // every file it creates.
  const std::string to = lowercased(newname);
  if (move_noreplace(from.c_str(), to.c_str()) != 0) {
    fail_errno(newname, errno);
    return -1;
  }
  dir_index.changed(from.c_str(), to.c_str());
  return 0;
}

static int unlink_unmarked(const char* name) {
  if (!plain_name(name)) return -1;
  std::string used;
  if (caseblind(
          name, [](const char* p) { return ::unlink(p); }, &used) != 0) {
    fail_errno(name, errno);
    return -1;
  }
  dir_index.changed(used.c_str(), nullptr);
  return 0;
}

static int rename_exact_unmarked(const char* oldname, const char* newname, bool keep_case) {
  if (!plain_name(oldname) || !plain_name(newname)) return -1;
  const std::string to = keep_case ? std::string(newname) : lowercased(newname);
  if (move_noreplace(oldname, to.c_str()) != 0) {
    const int err = errno;
    if (err == EEXIST) dir_index.changed(nullptr, to.c_str());
    fail_errno(err == EEXIST ? newname : oldname, err);
    return -1;
  }
  dir_index.changed(oldname, to.c_str());
  return 0;
}

static int unlink_same_unmarked(const char* name, const fileid& id) {
  if (!plain_name(name)) return -1;
  const int fd = closer::with_room(
      [name] { return ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW); });
  if (fd < 0) {
    fail_errno(name, errno);
    return -1;
  }
  // Under our lock nobody that locks can be writing it; the identity and
  // size say that nobody that does not lock has written it since.
  struct stat st;
  int kept = 0;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    fail(name, "in use by another process");
    kept = 1;
  } else if (::fstat(fd, &st) != 0) {
    fail_errno(name, errno);
    kept = -1;
  } else if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_dev) != id.dev ||
             static_cast<uint64_t>(st.st_ino) != id.ino) {
    fail(name, "no longer the file that was read");
    kept = 1;
  } else if (static_cast<int64_t>(st.st_size) != id.size) {
    fail(name, "changed since it was read");
    kept = 1;
  } else if (::unlink(name) != 0) {
    fail_errno(name, errno);
    kept = -1;
  } else {
    dir_index.changed(name, nullptr);
    // The last close frees the file, which can take the file system a
    // while: the run goes on meanwhile, and the lock stays until then.
    closer::close_later(fd);
    return 0;
  }
  ::close(fd);
  return kept;
}

int rename(const char* oldname, const char* newname) {
  const int r = rename_unmarked(oldname, newname);
  crashpoint("fileop/rename");
  return r;
}

int unlink(const char* name) {
  const int r = unlink_unmarked(name);
  crashpoint("fileop/unlink");
  return r;
}

int rename_exact(const char* oldname, const char* newname) {
  const int r = rename_exact_unmarked(oldname, newname, false);
  crashpoint("fileop/rename");
  return r;
}

int rename_spelled(const char* oldname, const char* newname) {
  const int r = rename_exact_unmarked(oldname, newname, true);
  crashpoint("fileop/rename");
  return r;
}

int unlink_same(const char* name, const fileid& id) {
  const int r = unlink_same_unmarked(name, id);
  crashpoint("fileop/unlink");
  return r;
}

}  // namespace dos
