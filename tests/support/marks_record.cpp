// The recording crash marks (tests/support/marks_record.h).
#include "tests/support/marks_record.h"

#include <algorithm>

#include "platform/crashpoint.h"

namespace testing_support {
namespace {

bool recording = false;

std::vector<std::string>& record() {
  static std::vector<std::string> r;
  return r;
}

void note(std::string what) {
  if (recording) record().push_back(std::move(what));
}

}  // namespace

void record_marks(bool on) {
  // Only switching on clears the list, so the marks can still be read after recording is switched
  // off.
  if (on) record().clear();
  recording = on;
}

const std::vector<std::string>& recorded_marks() { return record(); }

// The index of the first mark equal to `what`, or the number of marks when there is none: of "a",
// "b", "a", "a" gives 0 and "c" gives 3. An absent mark therefore compares as later than any
// present one.
std::size_t first_mark(const std::string& what) {
  return static_cast<std::size_t>(std::find(record().begin(), record().end(), what) -
                                  record().begin());
}

std::string marks_line() {
  std::string line;
  for (const std::string& m : record()) line += (line.empty() ? "" : ", ") + m;
  return line;
}

}  // namespace testing_support

void crashpoint(const char* where) { testing_support::note(where); }
void crashpoint_synced(int fd) { testing_support::note("synced " + std::to_string(fd)); }
void crashpoint_synced_directory() { testing_support::note("synced directory"); }
// Leaves no mark: only the finished sync of a directory is recorded.
void crashpoint_syncing_directory() {}
long crashpoint_clock_ahead() { return 0; }
bool crashpoint_closes_late() { return false; }
