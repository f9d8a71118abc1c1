// Stands in for the DOS call that changes the current directory: the run
// can be pointed at an inbound from anywhere, as if started there.
#pragma once

namespace dos {

// Makes `path` the current directory of the process. Null on success, or
// why it failed (the system's reason, e.g. "No such file or directory").
const char* chdir(const char* path);

}  // namespace dos
