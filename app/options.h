// The program's switches: /e (or -e) sets the packet extension, --dir (or
// -d) the directory to work in, --wait the time to wait for another run,
// /? (or -?) shows help; the others are
// flags read by the modules they concern (--keep-filtered, --dry-run,
// --keep-duplicates).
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

// Sets pkte, workdir and waitseconds, or shows the help and ends the program.
void getoptions();
// Prints the help text and ends the program with exit code 1.
[[noreturn]] void showhelp();
