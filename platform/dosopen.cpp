// Opening files as DOS opens them with a sharing code: `_fsopen` in modes
// "rb", "rt", "wb" and "wbx", and `open_exact` for a file the program
// listed itself.
//
// Promises: sharing code 16 takes an exclusive advisory lock without
// waiting and fails when another process holds one; the lock is ours
// before "wb" empties a file, and before anybody else can open the new one
// "wbx" makes; `_fsopen` opens only a regular file; a file this module
// creates is spelled in lower case, is entered in the index of names and
// is owed a directory sync by the next commit.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/closer.h"
#include "platform/crashpoint.h"
#include "platform/dosfile.h"
#include "platform/dosfile_internal.h"

namespace dos {

// A stream on the open descriptor `fd` of file `name`; null (fd closed, the
// reason recorded) when none can be had.
static std::FILE* stream_on(int fd, const char* mode, const char* name) {
  std::FILE* f = ::fdopen(fd, mode);
  if (f == nullptr) {
    const int err = errno;
    ::close(fd);
    fail_errno(name, err);
  }
  return f;
}

bool take_lock(int fd, const char* name, int share) {
  if (share != SH_DENYRW || ::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  const int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK)
    fail(name, "in use by another process");
  else
    fail_errno(name, err);
  return false;
}

// Creates `name` in lower case, failing when that name is taken by
// anything; the lock is taken before anybody else can have opened it. The
// file is open for reading too, and readable by its maker alone: what the
// caller writes into it may be private mail, until it gives the file the
// access its sources had.
static std::FILE* create_unmarked(const char* name, int share) {
  const std::string made = lowercased(name);
  const int fd = closer::with_room([&made] {
    return ::open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  });
  if (fd < 0) {
    const int err = errno;
    // Made meanwhile by another process: the index learns of it.
    if (err == EEXIST) dir_index.changed(nullptr, made.c_str());
    fail_errno(name, err);
    return nullptr;
  }
  created_since_dir_sync = true;
  dir_index.changed(nullptr, made.c_str());
  // Nobody but us can know the new name yet; a lock that fails all the same
  // leaves the file empty, to be found as taken next time.
  if (!take_lock(fd, name, share)) return nullptr;
  return stream_on(fd, "wb", name);
}

// Takes the lock a sharing code asks for on `fd` and checks that it is a
// regular file. False (fd closed, the reason recorded) otherwise.
static bool admit(int fd, const char* name, int share) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    fail_errno(name, err);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    fail(name, S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
    return false;
  }
  return take_lock(fd, name, share);
}

static std::FILE* open_exact_unmarked(const char* name, const char* mode, int share) {
  if (!plain_name(name)) return nullptr;
  if (mode == nullptr || std::strcmp(mode, "rb") != 0) {
    fail(name, "unsupported open mode");
    return nullptr;
  }
  if (share != SH_DENYRW && share != SH_DENYNO) {
    fail(name, "unsupported sharing code");
    return nullptr;
  }
  // O_NOFOLLOW: a link planted in the inbound must not make us read, and
  // later delete or copy into a readable packet, a file from elsewhere.
  const int fd = closer::with_room(
      [name] { return ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW); });
  if (fd < 0) {
    fail(name, errno == ELOOP ? "a symbolic link" : std::strerror(errno));
    return nullptr;
  }
  if (!take_lock(fd, name, share)) return nullptr;
  return stream_on(fd, "rb", name);
}

static std::FILE* open_unmarked(const char* name, const char* mode, int share) {
  if (!plain_name(name)) return nullptr;
  if (share != SH_DENYRW && share != SH_DENYNO) {
    fail(name, "unsupported sharing code");
    return nullptr;
  }
  if (mode != nullptr && std::strcmp(mode, "wbx") == 0) return create_unmarked(name, share);
  const bool write = mode != nullptr && std::strcmp(mode, "wb") == 0;
  const bool text = mode != nullptr && std::strcmp(mode, "rt") == 0;
  if (!write && !text && (mode == nullptr || std::strcmp(mode, "rb") != 0)) {
    fail(name, "unsupported open mode");
    return nullptr;
  }

  // No O_TRUNC: "wb" empties the file only once the lock is ours. O_NONBLOCK
  // keeps a FIFO of that name from stalling the open; it is refused below,
  // and on a regular file the flag changes nothing.
  const int flags = (write ? O_WRONLY : O_RDONLY) | O_CLOEXEC | O_NONBLOCK;
  int fd = caseblind(name, [flags](const char* p) {
    return closer::with_room([p, flags] { return ::open(p, flags); });
  });
  if (fd < 0 && errno == ENOENT && write) {
    // No spelling matches: a new file, spelled in lower case as Linux mail
    // tools expect. A dangling symbolic link of that name is not followed out
    // of the directory.
    const std::string made = lowercased(name);
    fd = closer::with_room(
        [&made, flags] { return ::open(made.c_str(), flags | O_CREAT | O_NOFOLLOW, 0666); });
    if (fd >= 0) {
      created_since_dir_sync = true;
      dir_index.changed(nullptr, made.c_str());
    }
  }
  if (fd < 0) {
    fail_errno(name, errno);
    return nullptr;
  }

  if (!admit(fd, name, share)) return nullptr;
  if (write && ::ftruncate(fd, 0) != 0) {
    const int err = errno;
    ::close(fd);
    fail_errno(name, err);
    return nullptr;
  }

  if (!text) return stream_on(fd, write ? "wb" : "rb", name);
  std::FILE* f = open_text_stream(fd);
  if (f == nullptr) {
    const int err = errno;
    ::close(fd);
    fail_errno(name, err);
  }
  return f;
}

std::FILE* _fsopen(const char* name, const char* mode, int share) {
  std::FILE* f = open_unmarked(name, mode, share);
  // A caller tells a want of descriptors by errno: the test builds' mark
  // must not change it.
  const int err = errno;
  crashpoint("fileop/open");
  errno = err;
  return f;
}

std::FILE* open_exact(const char* name, const char* mode, int share) {
  std::FILE* f = open_exact_unmarked(name, mode, share);
  crashpoint("fileop/open");
  return f;
}

}  // namespace dos
