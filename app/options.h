// The program's switches: /e (or -e) sets the packet extension, /? (or -?) shows help,
// --keep-duplicates writes duplicates too.
#pragma once

// Sets pkte, or shows the help and ends the program.
void getoptions();
// Prints the help text and ends the program with exit code 1.
[[noreturn]] void showhelp();
