// Runs a command line of the sysop's through the shell, as cron would: the
// command that follows a run (--then), the tosser.
#pragma once

namespace pc {

// Runs `command` with /bin/sh -c in the current directory and waits for its
// end. It has the program's standard input, output and error and
// environment, none of the program's other descriptors (the directory's
// lock stays with this process alone), and the default action of every
// signal, whatever this process ignores; meanwhile an interrupt or quit
// from the terminal ends the command, not this process. Returns the
// command's exit code, 128 + n when signal n ended it (as a shell reports
// it), or -1 when it could not be started (errno says why).
int run_shell(const char* command);

}  // namespace pc
