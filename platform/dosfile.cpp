#include "platform/dosfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/closer.h"
#include "platform/crashpoint.h"

namespace dos {
namespace {

std::string error_text;  // what last_error() reports; written by every failing call

void fail(const char* name, const char* reason) { error_text = std::string(name) + ": " + reason; }
void fail_errno(const char* name, int err) { fail(name, std::strerror(err)); }

// The program works in the current directory only; anything else is refused.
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

// Case mapping touches only the ASCII letters, so code page 437 bytes and
// UTF-8 sequences in names stay as they are.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowercased(const char* name) {
  std::string s(name);
  for (char& c : s) c = lower(c);
  return s;
}

bool same_caseblind(const char* a, const char* b) {
  for (;; a++, b++) {
    if (upper(*a) != upper(*b)) return false;
    if (*a == '\0') return true;
  }
}

// Reads the current directory for an entry equal to `name` case-blind.
// False with errno set when none matches (ENOENT) or the directory cannot be read.
bool scan_for(const char* name, std::string& found) {
  ::DIR* d = ::opendir(".");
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

// The names of the current directory folded to upper case, so that "is
// there a file of this name in any case" needs no failing lookups on disk:
// proving a name free that way for every rename and new file made a run
// quadratic in the files of the inbound. Only the program's own files ask
// it (an output's name, a fresh name, the packet name an output gets), a
// few times per group; the per-packet steps act on exact names and never
// look here. Read anew when the directory's modification time shows a
// change since it was read, ours or another process's; our own changes are
// entered as well, for the lookups before that. A change the time does not
// show (within one clock tick) can only let us make a case twin of another
// process's name, never replace it: creating and renaming never replace an
// exact name (O_EXCL, RENAME_NOREPLACE).
//
// It keeps a hash of each name, not the name: eight bytes a name, so that
// an inbound where a hundred thousand packets wait costs little memory. A
// name found is looked up on disk for its spelling; a hash shared by two
// names can only make a free name look taken, and another one is chosen.
struct name_index {
  int fd = -1;  // the directory indexed; held open so that its
                // inode number stays its own while we compare it
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};                             // as it was when the names were read
  std::vector<uint64_t> read;                   // the names' hashes as read, sorted
  std::unordered_map<uint64_t, int32_t> since;  // our changes since: +1 made, -1 gone

  static uint64_t key(const char* name) { return std::hash<std::string>{}(uppercased(name)); }

  // How many names of the directory have hash `k`, as far as we know.
  long count(uint64_t k) const {
    const auto [first, last] = std::equal_range(read.begin(), read.end(), k);
    long n = last - first;
    if (const auto it = since.find(k); it != since.end()) n += it->second;
    return n;
  }

  void forget() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    read.clear();
    since.clear();
  }

  // Reads every name of the current directory. False when it cannot be read.
  bool build(const struct stat& dir) {
    forget();
    fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const int scan_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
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

  // Finds `name` in any case. 1 found (its spelling in `found`, when
  // asked), 0 absent, -1 the index cannot be had (errno set).
  int find(const char* name, std::string* found) {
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

  // Our own change to the current directory: `gone` no longer there, `made`
  // there now (either may be null). The directory's time moves with it, so
  // the next lookup reads the names anew; until then they are right.
  void changed(const char* gone, const char* made) {
    if (fd < 0) return;
    // A name made by another process since the names were read is not
    // counted: its going must not hide another name of its hash.
    if (gone != nullptr && count(key(gone)) > 0) since[key(gone)]--;
    if (made != nullptr) since[key(made)]++;
  }
};

name_index dir_index;

// Directory entries this module created since the directory was last
// synced: only a new file's name must reach the disk before a commit
// returns (see commit).
bool created_since_dir_sync = false;

bool has_lower(const char* name) {
  for (; *name != '\0'; name++) {
    if (*name >= 'a' && *name <= 'z') return true;
  }
  return false;
}

// Runs `op` (a call returning -1 with errno on failure) on the spelling of
// `name` that exists on disk: the exact and the lower-case spelling (the
// lower-case one first when the name is all upper case, as listing names
// are, while files we and Linux mailers write are in lower case), then the
// upper-case one, then whatever the index of the directory holds. Returns
// op's result, with the spelling it succeeded on in `used`; ENOENT in errno
// means no spelling matched.
template <class Op>
int caseblind(const char* name, Op op, std::string* used = nullptr) {
  const std::string lower_name = lowercased(name);
  const std::string upper_name = uppercased(name);
  const bool upper_only = !has_lower(name) && lower_name != name;
  const char* tries[3] = {upper_only ? lower_name.c_str() : name,
                          upper_only ? name : lower_name.c_str(), upper_name.c_str()};
  for (int i = 0; i < 3; i++) {
    bool tried = false;
    for (int j = 0; j < i; j++) tried = tried || std::strcmp(tries[j], tries[i]) == 0;
    if (tried) continue;
    const int r = op(tries[i]);
    if (r >= 0 || errno != ENOENT) {
      if (r >= 0 && used != nullptr) *used = tries[i];
      return r;
    }
  }
  std::string found;
  const int known = dir_index.find(name, &found);
  if (known == 0) {
    errno = ENOENT;
    return -1;
  }
  if (known < 0 && !scan_for(name, found)) return -1;
  const int r = op(found.c_str());
  if (r < 0 && errno == ENOENT) {
    // Gone since the index was read: it is read again at the next look.
    dir_index.forget();
    errno = ENOENT;
  }
  if (r >= 0 && used != nullptr) *used = found;
  return r;
}

// Mode "rt": CR bytes are dropped and a 0x1A byte ends the file, as DOS
// text mode reads. Runs under stdio, so fgets, feof and ferror work as usual.
struct text_source {
  int fd;
  bool ended;  // 0x1A seen: nothing more is read from the file
};

ssize_t text_read(void* cookie, char* out, std::size_t size) {
  auto* t = static_cast<text_source*>(cookie);
  // stdio takes a result of 0 for the end of the file, so a chunk that held
  // only CR bytes must not end the read.
  while (!t->ended) {
    const ssize_t n = ::read(t->fd, out, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) return 0;
    ssize_t kept = 0;
    for (ssize_t i = 0; i < n; i++) {
      if (out[i] == '\x1A') {
        t->ended = true;
        break;
      }
      if (out[i] != '\r') out[kept++] = out[i];
    }
    if (kept > 0) return kept;
  }
  return 0;
}

int text_close(void* cookie) {
  auto* t = static_cast<text_source*>(cookie);
  const int r = ::close(t->fd);
  delete t;
  return r;
}

std::FILE* open_text_stream(int fd) {
  auto* t = new (std::nothrow) text_source{fd, false};
  if (t == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  cookie_io_functions_t io{};
  io.read = text_read;
  io.close = text_close;
  std::FILE* f = ::fopencookie(t, "r", io);
  if (f == nullptr) delete t;
  return f;
}

// The name behind a stream, for messages; only looked up when something failed.
std::string stream_name(int fd) {
  if (fd < 0) return "stream";
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
  if (n <= 0) return "file descriptor " + std::to_string(fd);
  return std::string(path, static_cast<std::size_t>(n));
}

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

// Takes the exclusive lock that sharing code 16 asks for on `fd`, without
// waiting. False (fd closed, the reason recorded) when another process
// holds one.
static bool take_lock(int fd, const char* name, int share) {
  if (share != SH_DENYRW || ::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  const int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK)
    fail(name, "in use by another process");
  else
    fail_errno(name, err);
  return false;
}

static bool taken_unmarked(const char* name) {
  const int known = dir_index.find(name, nullptr);
  if (known >= 0) return known == 1;
  // No index: the spellings on disk, then a walk over the directory.
  struct stat st;
  return caseblind(name, [&st](const char* p) { return ::lstat(p, &st); }) == 0 || errno != ENOENT;
}

// Creates `name` in lower case, failing when that name is taken by
// anything; the lock is taken before anybody else can have opened it.
static std::FILE* create_unmarked(const char* name, int share) {
  const std::string made = lowercased(name);
  const int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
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
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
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
  int fd = caseblind(name, [flags](const char* p) { return ::open(p, flags); });
  if (fd < 0 && errno == ENOENT && write) {
    // No spelling matches: a new file, spelled in lower case as Linux mail
    // tools expect. A dangling symbolic link of that name is not followed out
    // of the directory.
    const std::string made = lowercased(name);
    fd = ::open(made.c_str(), flags | O_CREAT | O_NOFOLLOW, 0666);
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
  const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    fail_errno(pattern, errno);
    return nullptr;
  }
  const int scan_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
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

static int rename_exact_unmarked(const char* oldname, const char* newname) {
  if (!plain_name(oldname) || !plain_name(newname)) return -1;
  const std::string to = lowercased(newname);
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
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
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

namespace {

// A stream over a held file: reads from its start by offset, so that the
// descriptor's own position is never used, and leaves the file held when it
// is closed.
struct held_stream {
  int fd;
  off64_t offset = 0;
  bool bigbuffer = false;  // it reads into heldbuffer
};

// One read at `offset`, tried again when a signal cut it short.
ssize_t read_at(int fd, void* buf, std::size_t size, off64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buf, size, offset);
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t held_read(void* cookie, char* buf, std::size_t size) {
  auto* h = static_cast<held_stream*>(cookie);
  const ssize_t n = read_at(h->fd, buf, size, h->offset);
  if (n > 0) h->offset += n;
  return n;
}

int held_seek(void* cookie, off64_t* position, int whence) {
  auto* h = static_cast<held_stream*>(cookie);
  if (whence == SEEK_SET) {
    h->offset = *position;
  } else if (whence == SEEK_CUR) {
    h->offset += *position;
  } else {
    errno = EINVAL;
    return -1;
  }
  *position = h->offset;
  return 0;
}

// The buffer of the stream over a held file: most packets fit, and are
// read with one call. Streams over held files are read one at a time; one
// opened while another is still open gets the library's own buffer.
constexpr std::size_t heldbuffersize = 0x40000;
char heldbuffer[heldbuffersize];
bool heldbuffer_taken = false;

int held_close(void* cookie) {
  auto* h = static_cast<held_stream*>(cookie);
  if (h->bigbuffer) heldbuffer_taken = false;
  delete h;
  return 0;
}

// Files held at once, and how many the process may hold: the soft limit of
// open descriptors, raised to the hard one the first time it is reached,
// less room for the outputs, the directory and what the libraries open.
long heldcount = 0;

bool room_to_hold() {
  constexpr long reserve = 64;
  static long limit = -1;
  static bool raised = false;
  rlimit l{};
  if (limit < 0) limit = ::getrlimit(RLIMIT_NOFILE, &l) == 0 ? static_cast<long>(l.rlim_cur) : 1024;
  if (heldcount + reserve < limit) return true;
  if (raised || ::getrlimit(RLIMIT_NOFILE, &l) != 0) return false;
  raised = true;
  l.rlim_cur = l.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &l) == 0) limit = static_cast<long>(l.rlim_cur);
  return heldcount + reserve < limit;
}

}  // namespace

static held hold_exact_unmarked(const char* name) {
  held h;
  if (!plain_name(name)) return h;
  if (!room_to_hold()) {
    h.full = true;
    fail(name, std::strerror(EMFILE));
    return h;
  }
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    h.full = errno == EMFILE || errno == ENFILE;
    fail(name, errno == ELOOP ? "a symbolic link" : std::strerror(errno));
    return h;
  }
  if (!take_lock(fd, name, SH_DENYRW)) return h;
  h.fd = fd;
  heldcount++;
  return h;
}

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
    const int d = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

// Every open, listing, rename, deletion and commit passes a crash mark of
// the family "fileop" once the operation is done, so that the crash tests
// can stop a run after any one file operation of any phase.
std::FILE* _fsopen(const char* name, const char* mode, int share) {
  std::FILE* f = open_unmarked(name, mode, share);
  crashpoint("fileop/open");
  return f;
}

DIR* opendir(const char* pattern) {
  DIR* dir = opendir_unmarked(pattern);
  crashpoint("fileop/list");
  return dir;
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

std::FILE* open_exact(const char* name, const char* mode, int share) {
  std::FILE* f = open_exact_unmarked(name, mode, share);
  crashpoint("fileop/open");
  return f;
}

int rename_exact(const char* oldname, const char* newname) {
  const int r = rename_exact_unmarked(oldname, newname);
  crashpoint("fileop/rename");
  return r;
}

int unlink_same(const char* name, const fileid& id) {
  const int r = unlink_same_unmarked(name, id);
  crashpoint("fileop/unlink");
  return r;
}

held hold_exact(const char* name) {
  const held h = hold_exact_unmarked(name);
  crashpoint("fileop/open");
  return h;
}

long read_held(const held& hold, void* buffer, std::size_t size, int64_t offset) {
  if (hold.fd < 0) {
    errno = EBADF;
    return -1;
  }
  return read_at(hold.fd, buffer, size, offset);
}

std::FILE* stream_over(const held& hold) {
  auto* h = new (std::nothrow) held_stream{hold.fd};
  if (h == nullptr) return nullptr;
  cookie_io_functions_t io{};
  io.read = held_read;
  io.seek = held_seek;
  io.close = held_close;
  std::FILE* f = ::fopencookie(h, "r", io);
  if (f == nullptr) {
    delete h;
    return nullptr;
  }
  // A stream of this kind reads a byte per call unless it has a buffer.
  if (!heldbuffer_taken && std::setvbuf(f, heldbuffer, _IOFBF, heldbuffersize) == 0) {
    heldbuffer_taken = h->bigbuffer = true;
  }
  return f;
}

void release(held& hold) {
  if (hold.fd < 0) return;
  ::close(hold.fd);
  hold.fd = -1;
  heldcount--;
}

bool taken(const char* name) { return plain_name(name) && taken_unmarked(name); }

int commit(std::FILE* stream) {
  const int r = commit_unmarked(stream);
  crashpoint("fileop/commit");
  return r;
}

std::size_t write_pieces(std::FILE* stream, const piece* pieces, std::size_t count) {
  const int fd = stream == nullptr ? -1 : ::fileno(stream);
  if (fd < 0) {
    for (std::size_t i = 0; i < count; i++) {
      if (std::fwrite(pieces[i].data, 1, pieces[i].size, stream) != pieces[i].size) return i;
    }
    return count;
  }
  if (std::fflush(stream) != 0) return 0;
  std::size_t done = 0;    // pieces written whole
  std::size_t offset = 0;  // bytes of pieces[done] written already
  while (done < count) {
    iovec iov[IOV_MAX];
    int n = 0;
    for (std::size_t i = done; i < count && n < IOV_MAX; i++, n++) {
      const std::size_t skip = i == done ? offset : 0;
      iov[n].iov_base = const_cast<char*>(static_cast<const char*>(pieces[i].data) + skip);
      iov[n].iov_len = pieces[i].size - skip;
    }
    const ssize_t written = ::writev(fd, iov, n);
    if (written < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (written == 0) {
      errno = EIO;
      break;
    }
    // Count off what went out: whole pieces, then part of the next.
    std::size_t left = static_cast<std::size_t>(written);
    while (done < count && left >= pieces[done].size - offset) {
      left -= pieces[done].size - offset;
      offset = 0;
      done++;
    }
    offset += left;
  }
  // The stream's own idea of the file position is behind what went past it.
  const int err = errno;
  std::fseek(stream, 0, SEEK_CUR);
  errno = err;
  return done;
}

std::FILE* open_sink() {
  cookie_io_functions_t io{};
  io.write = [](void*, const char*, std::size_t size) { return static_cast<ssize_t>(size); };
  io.close = [](void*) { return 0; };
  std::FILE* f = ::fopencookie(nullptr, "w", io);
  if (f == nullptr) fail_errno("(sink)", errno);
  return f;
}

int start_writeback(std::FILE* stream) {
  if (!flush_stream(stream)) return -1;
  const int fd = ::fileno(stream);
  if (fd >= 0) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);  // a hint only
  crashpoint("fileop/writeback");
  return 0;
}

const char* last_error() { return error_text.c_str(); }

}  // namespace dos
