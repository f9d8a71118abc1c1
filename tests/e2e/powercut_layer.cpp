// Power cuts for the end-to-end tests, linked only into vorn_powercut.
//
// A kill keeps the page cache: every write, rename and deletion the process
// made is there for the next run. A power cut keeps only what reached the
// disk. This layer follows what a sync made durable and, at a chosen file
// operation, stops the process and rebuilds the directory as the disk
// would hold it:
//   - at the start, everything in the directory is durable;
//   - a file's sync makes its current content the durable content of its
//     inode (files are told apart by device and inode, whatever their name);
//   - the directory's sync makes its current entries (name -> inode) the
//     durable ones.
// Nothing is copied: the durable content of a file is its inode up to the
// size it had at its sync, kept alive by a hard link in a directory beside
// the inbound ("<inbound>.powercut") until the cut puts it back. That holds
// as long as files are only appended to after their sync, as the program
// does; a file changed otherwise is reported, not modelled.
//
// VORN_POWERCUT=<n> cuts the power after the n-th file operation of the run
// (a mark "fileop/..."). VORN_POWERCUT_MODEL says what survives of what was
// not synced:
//   undone     (the default) no unsynced data, no unsynced create, rename
//              or deletion: every file as its last sync left it, under the
//              names of the directory's last sync;
//   prefix     as undone, but a file that was only appended to since its
//              sync keeps a prefix of the appended bytes (a quarter, a half
//              or three quarters, by the cut's number);
//   renames    as undone, but every rename reached the disk, whole and in
//              order, while creates and deletions did not;
//   unordered  every deletion and rename reached the disk, no create did:
//              the directory written back in the order least kind to mail.
// VORN_POWERCUT_SKIP=file or =directory takes the syncs of that kind as not
// done, as if the program never made them: the mutations a power cut must
// show to lose mail.
//
// A file's mode, owner and times are kept with its inode, as its sync left
// them: the program sets them before the sync (a bundle's member gets the
// bundle's mode and time so). A file whose mode changed after its sync or
// its start, or whose time changed after its sync with no byte appended,
// counts as changed other than by appending.
//
// VORN_POWERCUT_TRACE=<path> writes, when the run ends or is cut, the marks
// it passed as lines "<name> <times>", one per stretch of the same mark; a
// cut adds "cut/entries-undone <n>", "cut/bytes-lost <n>",
// "cut/bytes-kept <n>" (unsynced bytes kept by the prefix model) and, when a
// file was changed other than by appending since its sync,
// "cut/unsupported <n>".
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "platform/crashpoint.h"

namespace {

using inode = std::pair<dev_t, ino_t>;
using entries = std::map<std::string, inode>;  // name -> inode, regular files only

std::string setting(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// A hash of the first `size` bytes of an open file (FNV-1a, 64 bits);
// read in pieces, so that no copy of a large file is made.
uint64_t hash_prefix(int fd, off_t size) {
  uint64_t h = 1469598103934665603ull;
  static char chunk[65536];
  for (off_t at = 0; at < size;) {
    const std::size_t want = static_cast<std::size_t>(std::min<off_t>(size - at, sizeof chunk));
    const ssize_t n = ::pread(fd, chunk, want, at);
    if (n <= 0) return 0;
    for (ssize_t i = 0; i < n; i++) {
      h ^= static_cast<unsigned char>(chunk[i]);
      h *= 1099511628211ull;
    }
    at += n;
  }
  return h;
}

void write_file(const std::string& name, const std::string& bytes) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// The regular files of the current directory as they stand.
entries current_entries() {
  entries e;
  ::DIR* d = ::opendir(".");
  if (d == nullptr) return e;
  while (const ::dirent* f = ::readdir(d)) {
    struct stat st;
    if (::fstatat(::dirfd(d), f->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) e[f->d_name] = {st.st_dev, st.st_ino};
  }
  ::closedir(d);
  return e;
}

// What reached the disk of one inode: its bytes up to `size`.
struct durable {
  off_t size = 0;
  timespec mtime{};     // of a file untouched since the start: it must stay so
  uint64_t hash = 0;    // of the bytes at the sync, for a file synced by the run
  bool synced = false;  // by the run; else as at the start
  mode_t mode = 0;      // permission bits at the start or the sync
};

std::string keeper_name(const inode& id) {
  return std::to_string(id.first) + "-" + std::to_string(id.second);
}

class power {
 public:
  power()
      : trace_(setting("VORN_POWERCUT_TRACE")),
        model_(setting("VORN_POWERCUT_MODEL")),
        skip_(setting("VORN_POWERCUT_SKIP")),
        cut_(std::atol(setting("VORN_POWERCUT").c_str())) {
    if (model_.empty()) model_ = "undone";
    if (cut_ <= 0) return;  // counting only: nothing to keep
    char here[4096];
    if (::getcwd(here, sizeof here) == nullptr) return;
    keepers_ = std::string(here) + ".powercut";
    ::mkdir(keepers_.c_str(), 0700);
    durable_names_ = current_entries();
    for (const auto& [name, id] : durable_names_) {
      struct stat st;
      if (::lstat(name.c_str(), &st) != 0) continue;
      keep(name, id);
      durable_[id] = {st.st_size, st.st_mtim, 0, false, st.st_mode};
    }
  }
  ~power() {
    write_trace();
    drop_keepers();
  }
  power(const power&) = delete;
  power& operator=(const power&) = delete;

  void pass(const char* where) {
    note(where);
    if (std::strncmp(where, "fileop/", 7) == 0 && ++ops_ == cut_) cut();
  }

  void file_synced(int fd) {
    if (cut_ <= 0 || skip_ == "file") return;
    struct stat st;
    if (::fstat(fd, &st) != 0) return;
    // The descriptor may be open for writing only: read through /proc.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int readable = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (readable < 0) return;
    const inode id{st.st_dev, st.st_ino};
    durable_[id] = {st.st_size, st.st_mtim, hash_prefix(readable, st.st_size), true, st.st_mode};
    ::close(readable);
    keep(path, id);
  }

  // The entries a directory sync makes durable are those it found when it
  // began: the program may rename and create while it runs.
  void directory_sync_begins() {
    if (cut_ <= 0 || skip_ == "directory") return;
    syncing_names_ = current_entries();
    syncing_ = true;
    // A name the sync makes durable keeps its inode, even if the file is
    // deleted before its own sync (a bundle's member the run made, read and
    // deleted): the disk then holds the name over what was synced of it.
    for (const auto& [name, id] : syncing_names_) {
      if (kept_.count(id) == 0) keep(name, id);
    }
  }

  void directory_synced() {
    if (cut_ <= 0 || skip_ == "directory") return;
    durable_names_ = syncing_ ? std::move(syncing_names_) : current_entries();
    syncing_names_.clear();
    syncing_ = false;
  }

 private:
  // A hard link to the inode of `path`, so that it outlives its names.
  void keep(const std::string& path, const inode& id) {
    const std::string to = keepers_ + "/" + keeper_name(id);
    if (::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      kept_.insert(id);
    }
  }

  void drop_keepers() {
    if (keepers_.empty()) return;
    ::DIR* d = ::opendir(keepers_.c_str());
    if (d != nullptr) {
      while (const ::dirent* f = ::readdir(d)) {
        if (f->d_name[0] != '.') ::unlinkat(::dirfd(d), f->d_name, 0);
      }
      ::closedir(d);
    }
    ::rmdir(keepers_.c_str());
    keepers_.clear();
  }

  void note(const std::string& where) {
    if (trace_.empty()) return;
    if (where != last_) {
      close_stretch();
      last_ = where;
    }
    times_++;
  }

  void close_stretch() {
    if (times_ > 0) text_ += last_ + " " + std::to_string(times_) + "\n";
    times_ = 0;
  }

  void write_trace() {
    if (trace_.empty()) return;
    close_stretch();
    write_file(trace_, text_);
  }

  // The entries the disk holds after the cut, by the model.
  entries surviving(const entries& now, long& undone) const {
    std::map<inode, std::string> named_now;
    for (const auto& [name, id] : now) named_now.emplace(id, name);
    entries kept;
    for (const auto& [name, id] : durable_names_) {
      const auto there = named_now.find(id);
      const bool renamed = there != named_now.end() && there->second != name;
      const bool deleted = there == named_now.end();
      if (model_ == "unordered") {
        if (!deleted) kept[there->second] = id;
      } else if (model_ == "renames" && renamed) {
        kept[there->second] = id;
      } else if (kept.count(name) == 0) {
        kept[name] = id;
      }
    }
    // Every difference from the directory as the process left it was undone.
    undone = 0;
    for (const auto& [name, id] : now) {
      const auto k = kept.find(name);
      undone += k == kept.end() || k->second != id;
    }
    for (const auto& [name, id] : kept) undone += now.count(name) == 0;
    return kept;
  }

  // How many bytes of the inode `id`, `now` bytes long and kept at
  // `keeper`, the disk holds after the cut: its durable bytes, and under
  // the prefix model a part of what was appended since.
  off_t surviving_size(const inode& id, const std::string& keeper, off_t now) {
    const auto d = durable_.find(id);
    // A file whose name was synced but none of its bytes: empty, or under
    // the prefix model a part of what was written.
    const durable was = d == durable_.end() ? durable{0, {}, hash_prefix(-1, 0), true} : d->second;
    struct stat st;
    bool appended = now >= was.size;
    // The mode, owner and times a file is given (a bundle's member gets its
    // bundle's) reach the disk with its sync: they are set before it. One
    // changed after its sync, or a file's time changed with no byte
    // appended, is a change the disk may not have kept.
    if (d != durable_.end() && ::stat(keeper.c_str(), &st) == 0 &&
        (st.st_mode != was.mode ||
         (was.synced && now == was.size &&
          (st.st_mtim.tv_sec != was.mtime.tv_sec || st.st_mtim.tv_nsec != was.mtime.tv_nsec)))) {
      unsupported_++;
    }
    if (!was.synced) {
      appended = appended && ::stat(keeper.c_str(), &st) == 0 &&
                 st.st_mtim.tv_sec == was.mtime.tv_sec && st.st_mtim.tv_nsec == was.mtime.tv_nsec;
    } else if (appended) {
      const int fd = ::open(keeper.c_str(), O_RDONLY | O_CLOEXEC);
      appended = fd >= 0 && hash_prefix(fd, was.size) == was.hash;
      if (fd >= 0) ::close(fd);
    }
    if (!appended) {
      unsupported_++;
      return std::min(now, was.size);
    }
    const off_t extra = now - was.size;
    return was.size + (model_ == "prefix" ? extra * (cut_ % 3 + 1) / 4 : 0);
  }

  // Stops the machine: the directory becomes what the disk holds, and the
  // process ends with no exit handler run and no stream flushed.
  void cut() {
    const entries now = current_entries();
    for (const auto& [name, id] : now) keep(name, id);
    long undone = 0, lost = 0, kept = 0;
    const entries after = surviving(now, undone);
    std::map<inode, off_t> size_now;
    for (const auto& [name, id] : now) {
      struct stat st;
      if (::lstat(name.c_str(), &st) == 0) size_now[id] = st.st_size;
    }
    for (const auto& [name, id] : now) ::unlink(name.c_str());
    for (const auto& [name, id] : after) {
      const std::string keeper = keepers_ + "/" + keeper_name(id);
      struct stat st;
      const off_t had = ::stat(keeper.c_str(), &st) == 0 ? st.st_size : 0;
      const off_t size = surviving_size(id, keeper, had);
      if (::link(keeper.c_str(), name.c_str()) != 0) {
        write_file(name, "");
      } else if (::truncate(name.c_str(), size) != 0) {
        unsupported_++;
      }
      lost += static_cast<long>(had - size);
      const auto d = durable_.find(id);
      const off_t was = d == durable_.end() ? 0 : d->second.size;
      kept += static_cast<long>(size - std::min(size, was));
      size_now.erase(id);
    }
    for (const auto& [id, size] : size_now) lost += static_cast<long>(size);
    drop_keepers();
    close_stretch();
    text_ += "cut/entries-undone " + std::to_string(undone) + "\n";
    text_ += "cut/bytes-lost " + std::to_string(lost) + "\n";
    text_ += "cut/bytes-kept " + std::to_string(kept) + "\n";
    if (unsupported_ > 0) text_ += "cut/unsupported " + std::to_string(unsupported_) + "\n";
    write_trace();
    trace_.clear();
    ::kill(::getpid(), SIGKILL);
  }

  std::string trace_;
  std::string text_;
  std::string last_;
  long times_ = 0;

  std::string model_;
  std::string skip_;
  long cut_ = 0;
  long ops_ = 0;
  long unsupported_ = 0;
  std::string keepers_;  // the directory of hard links to the durable inodes
  entries durable_names_;
  entries syncing_names_;  // as the directory sync under way found them
  bool syncing_ = false;
  std::map<inode, durable> durable_;
  std::set<inode> kept_;  // the inodes with a hard link among the keepers
};
power& machine() {
  static power p;
  return p;
}

// Taken at the start, before the program touches a file.
[[maybe_unused]] const bool started = (machine(), true);

}  // namespace

void crashpoint(const char* where) { machine().pass(where); }
// VORN_CLOCKAHEAD=<seconds>, as in the crash test build: a packet cut short
// that was written a moment ago is taken for one that stopped arriving
// long ago.
long crashpoint_clock_ahead() {
  const char* value = std::getenv("VORN_CLOCKAHEAD");
  return value == nullptr ? 0 : std::atol(value);
}
// The closing thread runs as it may: what a cut leaves does not depend on it.
bool crashpoint_closes_late() { return false; }
void crashpoint_synced(int fd) { machine().file_synced(fd); }
void crashpoint_synced_directory() { machine().directory_synced(); }
void crashpoint_syncing_directory() { machine().directory_sync_begins(); }
