// DOS-style names on a file system that tells case: which names the file
// services accept, and finding an existing file whatever the case of its
// spelling on disk, through the index of the current directory's names.
//
// Promises to the other file services: plain_name() refuses, with the
// reason recorded, anything but a name in the current directory;
// caseblind() finds a file under any spelling of its name; the index of
// the directory's names answers "taken in any case?" with a walk of the
// directory only when the directory changed since the last one (what it
// may miss is told where it is declared). Offers the program taken().
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "platform/closer.h"
#include "platform/dosfile.h"
#include "platform/dosfile_internal.h"

namespace dos {

bool plain_name(const char* name) {
  if (name == nullptr) {
    fail("(null)", "no file name");
    return false;
  }
  if (*name == '\0') {
    fail(name, "empty file name");
    return false;
  }
  if (std::strchr(name, '/') != nullptr) {
    fail(name, "a file name may not hold a path separator");
    return false;
  }
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
    fail(name, "not a file name");
    return false;
  }
  return true;
}

std::string lowercased(const char* name) {
  std::string s(name);
  for (char& c : s) c = lower(c);
  return s;
}

namespace {

bool same_caseblind(const char* a, const char* b) {
  for (;; a++, b++) {
    if (upper(*a) != upper(*b)) return false;
    if (*a == '\0') return true;
  }
}

}  // namespace

bool scan_for(const char* name, std::string& found) {
  ::DIR* d = closer::with_room([] { return ::opendir("."); });
  if (d == nullptr) return false;
  bool matched = false;
  errno = 0;
  while (const ::dirent* e = ::readdir(d)) {
    if (same_caseblind(e->d_name, name)) {
      found = e->d_name;
      matched = true;
      break;
    }
  }
  const int err = matched ? 0 : (errno != 0 ? errno : ENOENT);
  ::closedir(d);
  errno = err;
  return matched;
}

std::string uppercased(const char* name) {
  std::string s(name);
  for (char& c : s) c = upper(c);
  return s;
}

uint64_t name_index::key(const char* name) { return std::hash<std::string>{}(uppercased(name)); }

long name_index::count(uint64_t k) const {
  const auto [first, last] = std::equal_range(read.begin(), read.end(), k);
  long n = last - first;
  if (const auto it = since.find(k); it != since.end()) n += it->second;
  return n;
}

void name_index::forget() {
  if (fd >= 0) ::close(fd);
  fd = -1;
  read.clear();
  since.clear();
}

bool name_index::build(const struct stat& dir) {
  forget();
  fd = closer::with_room([] { return ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return false;
  const int scan_fd = closer::with_room([this] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
  ::DIR* d = scan_fd < 0 ? nullptr : ::fdopendir(scan_fd);
  if (d == nullptr) {
    if (scan_fd >= 0) ::close(scan_fd);
    forget();
    return false;
  }
  // The time is the one taken before the walk: a change during it shows
  // as a newer time at the next look.
  dev = dir.st_dev;
  ino = dir.st_ino;
  mtime = dir.st_mtim;
  errno = 0;
  while (const ::dirent* e = ::readdir(d)) read.push_back(key(e->d_name));
  const int err = errno;
  ::closedir(d);
  if (err != 0) {
    forget();
    return false;
  }
  std::sort(read.begin(), read.end());
  return true;
}

int name_index::find(const char* name, std::string* found) {
  struct stat dir;
  if (::stat(".", &dir) != 0) return -1;
  const bool current = fd >= 0 && dir.st_dev == dev && dir.st_ino == ino &&
                       dir.st_mtim.tv_sec == mtime.tv_sec && dir.st_mtim.tv_nsec == mtime.tv_nsec;
  if (!current && !build(dir)) return -1;
  if (count(key(name)) <= 0) return 0;
  if (found == nullptr) return 1;
  if (scan_for(name, *found)) return 1;
  return errno == ENOENT ? 0 : -1;
}

void name_index::changed(const char* gone, const char* made) {
  if (fd < 0) return;
  // A name made by another process since the names were read is not
  // counted: its going must not hide another name of its hash.
  if (gone != nullptr && count(key(gone)) > 0) since[key(gone)]--;
  if (made != nullptr) since[key(made)]++;
}

name_index dir_index;

bool has_lower(const char* name) {
  for (; *name != '\0'; name++) {
    if (*name >= 'a' && *name <= 'z') return true;
  }
  return false;
}

static bool taken_unmarked(const char* name) {
  const int known = dir_index.find(name, nullptr);
  if (known >= 0) return known == 1;
  // No index: the spellings on disk, then a walk over the directory.
  struct stat st;
  return caseblind(name, [&st](const char* p) { return ::lstat(p, &st); }) == 0 || errno != ENOENT;
}

bool taken(const char* name) { return plain_name(name) && taken_unmarked(name); }

}  // namespace dos
