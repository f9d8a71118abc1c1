// One run per directory: a run holds an exclusive lock on the directory it
// works in, so that a second run started by cron or a mailer's hook never
// takes the first one's live .kll and .new files for leftovers.
#pragma once

namespace dos {

// Takes an exclusive lock on the current directory, held until the process
// ends. When another process holds it, calls `waiting` once and tries again
// until `seconds` have passed. 1 taken; 0 still held by another process;
// -1 the lock cannot be had at all (errno says why).
int lock_directory(unsigned seconds, void (*waiting)());

}  // namespace dos
