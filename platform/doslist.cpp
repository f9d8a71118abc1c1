// The directory listing: DOS's find-first and find-next over "*.*" of the
// current directory.
//
// Promises: the names are taken once, at opendir, so that a file the
// caller renames never comes round again under its new name; each entry's
// size, time and identity are looked up as it is reached, so that a file
// gone meanwhile is passed over; names come in upper case with their
// spelling on disk beside them; only regular files and directories are
// listed, never through a symbolic link, and never "." or "..".
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "platform/closer.h"
#include "platform/crashpoint.h"
#include "platform/dosfile.h"
#include "platform/dosfile_internal.h"

namespace dos {

struct DIR {
  int fd = -1;  // the directory, for the size lookups
  // The names as they stood at opendir, "." and ".." left out, as spelled
  // on disk, one after the other with their NULs: a listing of a hundred
  // thousand packets takes some 1.3 MB, not a string object each.
  std::string names;
  std::vector<uint32_t> entries;  // where each name starts in names; dir_bit for a directory
  static constexpr uint32_t dir_bit = 0x80000000u;  // known from the listing: no size to look up
  std::size_t next = 0;                             // entry readdir looks at next
  dirent entry{};                                   // the record readdir hands out
};

static DIR* opendir_unmarked(const char* pattern) {
  if (pattern == nullptr || std::strcmp(pattern, "*.*") != 0) {
    fail(pattern == nullptr ? "(null)" : pattern, "only the pattern *.* is supported");
    return nullptr;
  }
  const int fd = closer::with_room([] { return ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) {
    fail_errno(pattern, errno);
    return nullptr;
  }
  const int scan_fd = closer::with_room([fd] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
  ::DIR* d = scan_fd < 0 ? nullptr : ::fdopendir(scan_fd);
  if (d == nullptr) {
    const int err = errno;
    if (scan_fd >= 0) ::close(scan_fd);
    ::close(fd);
    fail_errno(pattern, err);
    return nullptr;
  }
  auto* dir = new (std::nothrow) DIR;
  if (dir == nullptr) {
    ::closedir(d);
    ::close(fd);
    fail_errno(pattern, ENOMEM);
    return nullptr;
  }
  dir->fd = fd;
  // Only the names are taken now. The walk's caller renames and deletes the
  // files it is handed; working from this list, a renamed file never comes
  // round again under its new name.
  errno = 0;
  while (const ::dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (dir->names.size() >= DIR::dir_bit) break;  // two gigabytes of names: the rest unseen
    dir->entries.push_back(static_cast<uint32_t>(dir->names.size()) |
                           (e->d_type == DT_DIR ? DIR::dir_bit : 0));
    dir->names.append(e->d_name, std::strlen(e->d_name) + 1);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) {
    closedir(dir);
    fail_errno(pattern, err);
    return nullptr;
  }
  return dir;
}

dirent* readdir_if(DIR* dir, bool (*keep)(const char* name, const void* context),
                   const void* context) {
  if (dir == nullptr) return nullptr;
  while (dir->next < dir->entries.size()) {
    const uint32_t at = dir->entries[dir->next++];
    const char* const name = dir->names.data() + (at & ~DIR::dir_bit);
    const std::size_t length = std::strlen(name);
    const bool is_dir = (at & DIR::dir_bit) != 0;
    std::size_t i = 0;
    for (; i + 1 < sizeof dir->entry.d_name && i < length; i++) {
      dir->entry.d_name[i] = upper(name[i]);
      dir->entry.d_ondisk[i] = name[i];
    }
    dir->entry.d_name[i] = '\0';
    dir->entry.d_ondisk[i] = '\0';
    // A name cut to fit is not the file's name: nothing can be done with it.
    if (i < length) continue;
    if (keep != nullptr && !keep(dir->entry.d_name, context)) continue;
    int32_t size = 0;
    dir->entry.d_dev = 0;
    dir->entry.d_ino = 0;
    dir->entry.d_mtime = 0;
    if (!is_dir) {
      // Looked up as the entry is reached, so a file deleted or renamed
      // since opendir is passed over, as a DOS listing would never reach it.
      struct stat st;
      // A symbolic link is not looked through: it is passed over like a FIFO.
      if (::fstatat(dir->fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      dir->entry.d_dev = static_cast<uint64_t>(st.st_dev);
      dir->entry.d_ino = static_cast<uint64_t>(st.st_ino);
      dir->entry.d_mtime =
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      if (S_ISREG(st.st_mode)) {
        size = st.st_size > std::numeric_limits<int32_t>::max()
                   ? std::numeric_limits<int32_t>::max()
                   : static_cast<int32_t>(st.st_size);
      } else if (!S_ISDIR(st.st_mode)) {
        continue;  // links, FIFOs, sockets, devices: DOS knows files and directories only
      }
    }
    dir->entry.d_size = size;
    return &dir->entry;
  }
  return nullptr;
}

dirent* readdir(DIR* dir) { return readdir_if(dir, nullptr, nullptr); }

int closedir(DIR* dir) {
  if (dir == nullptr) {
    fail("*.*", "no listing open");
    return -1;
  }
  const int r = ::close(dir->fd);
  const int err = errno;
  delete dir;
  if (r != 0) {
    fail_errno("*.*", err);
    return -1;
  }
  return 0;
}

DIR* opendir(const char* pattern) {
  DIR* dir = opendir_unmarked(pattern);
  crashpoint("fileop/list");
  return dir;
}

}  // namespace dos
