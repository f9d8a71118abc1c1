// Closes descriptors on a thread of its own. Closing the last descriptor of
// a deleted file is when the file system frees it, which for a large file
// takes milliseconds the program need not wait for.
//
// Guarantees: every descriptor handed over is closed, in order, before the
// process ends normally (at exit) (and by the system when it is killed); a lock held
// through it is held until then. When no thread can be had, or too many
// wait, the descriptor is closed at once.
#pragma once

namespace closer {

void close_later(int fd);

}  // namespace closer
