// Crash marks for the end-to-end tests, linked only into vorn_crashtest.
//
// VORN_CRASHPOINT="<where>:<n>" kills the process with SIGKILL at the n-th
// mark named <where>, as a power cut would stop it: no exit handlers, no
// stream flushing. VORN_STOPPOINT="<where>:<n>" stops it there with SIGSTOP
// instead, so that a test can change the directory under a run at an exact
// step (hold a packet open, say) and let it go on with SIGCONT; several
// marks may be named, separated by commas.
//
// A mark named "<family>/<kind>" counts for <where> "<family>" as well as
// for its own name: the file services mark "fileop/open", "fileop/rename"
// and so on, and "fileop:<n>" stops a run after its n-th file operation of
// any kind.
//
// VORN_CRASHTRACE=<path> writes the marks the run passed, in order, to
// <path> when it ends or kills itself: one line "<name> <times>" per stretch
// of the same mark, so that a crash test can tell where each run stopped.
//
// VORN_CLOCKAHEAD=<seconds> moves the clock by which the run tells how long
// ago a packet changed: a packet cut short that was written a moment ago is
// then taken for one that stopped arriving long ago.
//
// VORN_CLOSELATE=1 keeps the thread that closes deleted files' descriptors
// from closing any until the run ends, as a loaded machine may never give
// it a turn: every descriptor it is handed stays open meanwhile.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "platform/crashpoint.h"

namespace {

// True when the mark `where` belongs to `wanted`: the same name, or
// `wanted` is the family part before the '/' of `where`.
bool belongs(const std::string& wanted, const char* where) {
  if (wanted == where) return true;
  const char* slash = std::strchr(where, '/');
  return slash != nullptr && wanted == std::string(where, slash);
}

// True when `variable` names the mark `where` and this is its n-th call.
// The variable may name several marks, separated by commas
// ("read:1,fileop/commit:1"); each counts its own calls.
bool due(const char* variable, const char* where) {
  static std::map<std::string, long> seen;
  const char* value = std::getenv(variable);
  if (value == nullptr) return false;
  const std::string all = value;
  bool hit = false;
  for (std::size_t start = 0; start <= all.size();) {
    std::size_t end = all.find(',', start);
    if (end == std::string::npos) end = all.size();
    const std::string wanted = all.substr(start, end - start);
    start = end + 1;
    const std::size_t colon = wanted.rfind(':');
    if (colon == std::string::npos) continue;
    const std::string name = wanted.substr(0, colon);
    if (!belongs(name, where)) continue;
    if (++seen[std::string(variable) + wanted] == std::atol(wanted.c_str() + colon + 1)) hit = true;
  }
  return hit;
}

// The marks passed so far, run-length coded, written out at the end.
class trace {
 public:
  trace() {
    const char* path = std::getenv("VORN_CRASHTRACE");
    if (path != nullptr) path_ = path;
  }
  ~trace() { write(); }
  trace(const trace&) = delete;
  trace& operator=(const trace&) = delete;

  void pass(const char* where) {
    if (path_.empty()) return;
    if (where != last_) {
      close_stretch();
      last_ = where;
    }
    times_++;
  }

  // Written with plain system calls: the caller may be about to kill itself.
  void write() {
    if (path_.empty()) return;
    close_stretch();
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const char* p = text_.data();
    std::size_t left = text_.size();
    while (left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
  }

 private:
  void close_stretch() {
    if (times_ > 0) text_ += last_ + " " + std::to_string(times_) + "\n";
    times_ = 0;
  }

  std::string path_;
  std::string text_;
  std::string last_;
  long times_ = 0;
};

trace& marks() {
  static trace t;
  return t;
}

}  // namespace

void crashpoint(const char* where) {
  marks().pass(where);
  if (due("VORN_CRASHPOINT", where)) {
    marks().write();
    ::kill(::getpid(), SIGKILL);
  }
  if (due("VORN_STOPPOINT", where)) ::kill(::getpid(), SIGSTOP);
}

long crashpoint_clock_ahead() {
  const char* value = std::getenv("VORN_CLOCKAHEAD");
  return value == nullptr ? 0 : std::atol(value);
}

bool crashpoint_closes_late() {
  const char* value = std::getenv("VORN_CLOSELATE");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// A kill keeps the page cache: what was synced does not matter here.
void crashpoint_synced(int) {}
void crashpoint_synced_directory() {}
void crashpoint_syncing_directory() {}
