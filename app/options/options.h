// The program's switches: /e (or -e) sets the packet extension, --dir (or
// -d) the directory to work in, --wait the time to wait for another run,
// /? (or -?) shows help, -q (or --quiet) keeps the console to fault lines;
// the others are flags read by the modules they concern (--keep-filtered,
// --dry-run, --keep-duplicates), and --then the command that follows a
// run. A "--" switch is known by its whole name
// only, and any other "--" argument ends the run.
#pragma once

// How long a run waits for another run in the same directory to end
// (--wait=SECONDS) before it gives up.
extern unsigned waitseconds;
constexpr unsigned default_waitseconds = 300;

// --dir=DIR, -d DIR: the directory the run works in, as given; null for
// the current one.
extern const char* workdir;

// --dry-run: the whole run as usual, but no file is created, renamed,
// deleted or changed.
extern bool dryrun;

// --unpack: the mail bundles of the directory are unpacked before the
// scan, and their packets merged with the others.
extern bool unpack;

// --then=COMMAND (or --then COMMAND): the command run through the shell,
// in the directory and with the lock still held, after a run that ended 0;
// its exit code is then the run's. Null when not given.
extern const char* thencommand;

// --keep-filtered: the echomail the area filter drops is kept (see
// filtered.h).
extern bool keepfiltered;

// --keep-duplicates: every message is written, duplicates too.
extern bool keepduplicates;

// -q, --quiet: the console shows only the lines that report a fault.
extern bool quiet;
// Whether -q or --quiet is given; read before the console starts.
bool quiet_asked();

// Sets pkte, workdir, waitseconds and the flags, or shows the help and ends
// the program; an unknown "--" argument ends it with exit_unknown_switch.
void getoptions();
// Prints the help text and ends the program with exit code 1.
[[noreturn]] void showhelp();
