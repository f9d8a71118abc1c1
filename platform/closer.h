// Closes descriptors on a thread of its own. Closing the last descriptor of
// a deleted file is when the file system frees it, which for a large file
// takes milliseconds the program need not wait for.
//
// Guarantees: every descriptor handed over is closed, in order, before the
// process ends normally (at exit) (and by the system when it is killed); a lock held
// through it is held until then. When no thread can be had, or too many
// wait, the descriptor is closed at once. A descriptor waiting here never
// costs the program one it needs: an open that fails for want of a free
// descriptor while some wait closes them at once and is tried again
// (with_room). The thread may not run for the whole run on a loaded
// machine, and a process that may open few files (`ulimit -n`) would
// otherwise run out of them.
#pragma once

#include <cerrno>
#include <type_traits>

namespace closer {

void close_later(int fd);

// Closes every descriptor still waiting, on the caller's thread, and waits
// for those the thread is closing: once it returns none of them is open.
// True when there was any.
bool close_waiting();

// Runs `make`, a call that makes a descriptor (-1 on failure) or a stream
// or directory stream (null on failure) with errno set, and runs it once
// more when it failed for want of a free descriptor and descriptors
// waiting here could be closed first.
template <class Make>
auto with_room(Make make) {
  auto made = make();
  bool failed;
  if constexpr (std::is_pointer_v<decltype(made)>) {
    failed = made == nullptr;
  } else {
    failed = made < 0;
  }
  if (failed && (errno == EMFILE || errno == ENFILE)) {
    const int err = errno;
    if (!close_waiting()) {
      errno = err;
      return made;
    }
    made = make();
  }
  return made;
}

}  // namespace closer
