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
// What the process wrote is read back from the file system itself, so no
// write needs intercepting.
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
// VORN_POWERCUT_TRACE=<path> writes, when the run ends or is cut, the marks
// it passed as lines "<name> <times>", one per stretch of the same mark; a
// cut adds "cut/entries-undone <n>", "cut/bytes-lost <n>" and
// "cut/bytes-kept <n>" (unsynced bytes kept by the prefix model).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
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

// Every byte of an open descriptor, from its start.
std::string read_all(int fd) {
  std::string bytes;
  char chunk[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
    if (n <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
    at += n;
  }
  return bytes;
}

std::string read_file(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return "";
  std::string bytes = read_all(fd);
  ::close(fd);
  return bytes;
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

class power {
 public:
  power()
      : trace_(setting("VORN_POWERCUT_TRACE")),
        model_(setting("VORN_POWERCUT_MODEL")),
        skip_(setting("VORN_POWERCUT_SKIP")),
        cut_(std::atol(setting("VORN_POWERCUT").c_str())) {
    if (model_.empty()) model_ = "undone";
    if (cut_ <= 0) return;  // counting only: nothing to keep
    durable_names_ = current_entries();
    for (const auto& [name, id] : durable_names_) durable_bytes_[id] = read_file(name);
  }
  ~power() { write_trace(); }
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
    durable_bytes_[{st.st_dev, st.st_ino}] = read_all(readable);
    ::close(readable);
  }

  void directory_synced() {
    if (cut_ <= 0 || skip_ == "directory") return;
    durable_names_ = current_entries();
  }

 private:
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

  // What a file holds after the cut: its durable bytes, and under the
  // prefix model a part of what was appended since.
  std::string surviving_bytes(const inode& id, const std::string& now, long& lost,
                              long& kept) const {
    const auto d = durable_bytes_.find(id);
    const std::string durable = d == durable_bytes_.end() ? "" : d->second;
    const bool appended = now.size() > durable.size() && now.compare(0, durable.size(), durable) == 0;
    if (!appended) {
      lost += now == durable ? 0 : static_cast<long>(now.size());
      return durable;
    }
    const std::size_t extra = now.size() - durable.size();
    const std::size_t part = model_ == "prefix" ? extra * static_cast<std::size_t>(cut_ % 3 + 1) / 4 : 0;
    lost += static_cast<long>(extra - part);
    kept += static_cast<long>(part);
    return now.substr(0, durable.size() + part);
  }

  // Stops the machine: the directory becomes what the disk holds, and the
  // process ends with no exit handler run and no stream flushed.
  void cut() {
    const entries now = current_entries();
    std::map<inode, std::string> bytes_now;
    for (const auto& [name, id] : now) bytes_now.emplace(id, read_file(name));
    long undone = 0, lost = 0, kept = 0;
    const entries after = surviving(now, undone);
    std::map<std::string, std::string> files;
    std::map<inode, bool> survives;
    for (const auto& [name, id] : after) {
      survives[id] = true;
      const auto b = bytes_now.find(id);
      const auto d = durable_bytes_.find(id);
      // A file deleted since its sync: what it held then is all there is.
      const std::string current = b != bytes_now.end()   ? b->second
                                  : d != durable_bytes_.end() ? d->second
                                                              : "";
      files[name] = surviving_bytes(id, current, lost, kept);
    }
    for (const auto& [id, bytes] : bytes_now) {
      if (survives.count(id) == 0) lost += static_cast<long>(bytes.size());
    }
    for (const auto& [name, id] : now) ::unlink(name.c_str());
    for (const auto& [name, bytes] : files) write_file(name, bytes);
    close_stretch();
    text_ += "cut/entries-undone " + std::to_string(undone) + "\n";
    text_ += "cut/bytes-lost " + std::to_string(lost) + "\n";
    text_ += "cut/bytes-kept " + std::to_string(kept) + "\n";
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
  entries durable_names_;
  std::map<inode, std::string> durable_bytes_;
};

power& machine() {
  static power p;
  return p;
}

// Taken at the start, before the program touches a file.
[[maybe_unused]] const bool started = (machine(), true);

}  // namespace

void crashpoint(const char* where) { machine().pass(where); }
void crashpoint_synced(int fd) { machine().file_synced(fd); }
void crashpoint_synced_directory() { machine().directory_synced(); }
