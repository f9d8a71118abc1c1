// Crash marks that keep a record, for unit tests of the order in which the
// file services act: linked into a test executable in place of the marks
// that do nothing. While recording is on, every mark passed and every sync
// reported is noted, in order:
//   "<mark>"            a mark, e.g. "fileop/unlink";
//   "synced <fd>"       the file open on <fd> has its content on disk;
//   "synced directory"  the current directory has its entries on disk.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// Starts a fresh record (on), or stops recording (off).
void record_marks(bool on);

// What was noted since recording last began.
const std::vector<std::string>& recorded_marks();

// The place of the first note `what` in the record; its size when none.
std::size_t first_mark(const std::string& what);

// The record in one line, for a failure message.
std::string marks_line();

}  // namespace testing_support
