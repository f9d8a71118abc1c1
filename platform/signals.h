// Signals that would end a run half-way for reasons that are no fault of
// the mail: the console went away, or a file hit a size limit.
#pragma once

namespace pc {

// From now on a closed terminal (SIGHUP), a reader of standard output that
// went away (SIGPIPE) and a file-size limit (SIGXFSZ) no longer kill the
// process: the console write fails and is dropped, the file write fails
// with an error that the program reports and acts on.
void survive_lost_console_and_size_limits();

}  // namespace pc
