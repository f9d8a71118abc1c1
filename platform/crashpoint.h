// Marks the steps of a run where an interruption (a crash, a power cut, a
// kill) leaves files in a state the next run has to take up.
//
// The shipped program links an implementation that does nothing. The crash
// tests link another one into a separate executable, which kills the process
// at a chosen mark, so that every such state can be produced on purpose.
// Nothing in the shipped binary can switch a mark on.
#pragma once

// `where` names the step, e.g. "kll" once a source has become .kll. A name
// "<family>/<kind>" marks one kind of a family of steps: the file services
// mark each operation as "fileop/open", "fileop/rename" and so on.
void crashpoint(const char* where);

// The file services report each sync once it is done: the file open on
// `fd` has its content on disk, or the current directory its entries. The
// shipped program ignores them; the power-cut test build keeps from them
// what would survive the machine stopping.
void crashpoint_synced(int fd);
void crashpoint_synced_directory();
// A sync of the current directory begins: its entries as they are now are
// what the crashpoint_synced_directory() that follows reports durable (the
// sync may run on another thread while the program goes on changing them).
void crashpoint_syncing_directory();

// Seconds the test builds move the wall clock on when a run asks how long
// ago a packet last changed, so that a packet written a moment ago can
// stand for one written long before: 0 in the shipped program.
long crashpoint_clock_ahead();

// Whether the thread that closes the descriptors of deleted files is kept
// from closing any until the process ends, as on a machine too loaded to
// run it: never in the shipped program.
bool crashpoint_closes_late();
