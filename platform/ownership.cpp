/*
 * Reads and changes a file's owner, group and permission bits through the descriptor behind a
 * stream or hold; directory_access alone goes by a path. The readers fill an `access` by way of
 * from() and leave it untouched on failure. The setters return null or the strerror text, which a
 * later strerror call may overwrite.
 */
#include "platform/ownership.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace dos {

namespace {

// Masking drops the file type: a regular file's 0100640 becomes 0640.
access from(const struct stat& st) {
  return access{static_cast<uint32_t>(st.st_mode & 0777), static_cast<uint32_t>(st.st_uid),
                static_cast<uint32_t>(st.st_gid)};
}

}  // namespace

namespace {

bool access_of_fd(int fd, access& out) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return false;
  out = from(st);
  return true;
}

}  // namespace

bool access_of(std::FILE* stream, access& out) {
  return access_of_fd(stream == nullptr ? -1 : ::fileno(stream), out);
}

bool access_of(const held& hold, access& out) { return access_of_fd(hold.fd, out); }

bool directory_access(access& out) {
  struct stat st;
  if (::stat(".", &st) != 0) return false;
  out = from(st);
  return true;
}

// Later umask changes are not seen. The mask belongs to the whole process, so the first call
// should come before other threads create files: between the two umask calls they would get 022.
uint32_t creation_mask() {
  // The mask can only be read by setting it: once, and put back at once.
  static std::once_flag once;
  static mode_t mask = 0;
  std::call_once(once, [] {
    mask = ::umask(022);
    ::umask(mask);
  });
  return static_cast<uint32_t>(mask & 0777);
}

bool may_give_away() { return ::geteuid() == 0; }

const char* set_mode(std::FILE* stream, uint32_t mode) {
  const int fd = stream == nullptr ? -1 : ::fileno(stream);
  if (fd < 0) return std::strerror(EBADF);
  if (::fchmod(fd, static_cast<mode_t>(mode & 0777)) != 0) return std::strerror(errno);
  return nullptr;
}

const char* set_owner(std::FILE* stream, uint32_t uid, uint32_t gid) {
  const int fd = stream == nullptr ? -1 : ::fileno(stream);
  if (fd < 0) return std::strerror(EBADF);
  if (::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    return std::strerror(errno);
  }
  return nullptr;
}

}  // namespace dos
