/*
 * Puts the working directory, the console and the engine's globals into a known state for a test,
 * the globals pointing into vectors that the fixture owns.
 */
#include "tests/support/engine.h"

#include <sys/stat.h>

#include <utility>

#include "app/files/naming.h"
#include "app/merge/reader.h"
#include "app/options/options.h"
#include "app/output/duplicates.h"
#include "app/output/flush.h"
#include "console/vidkit.h"
#include "platform/video.h"

namespace testing_support {

void note_read_source(const std::string& name) {
  struct stat st;
  ASSERT_EQ(lstat(name.c_str(), &st), 0) << name;
  note_kll(name.c_str(),
           dos::fileid{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                       static_cast<int64_t>(st.st_size)});
}

working_dir::working_dir() : home_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir_.path());
}

// The body runs before dir_ is destroyed, so the process has left the directory when it is
// removed; the error_code overload keeps a failed return from throwing here.
working_dir::~working_dir() {
  std::error_code ignored;
  std::filesystem::current_path(home_, ignored);
}

void start_console(screen::sink out) {
  screen::attach(screen::mode::transcript, 25, std::move(out), false);
  vidkit_init();
  directvideo = 1;
  clrscr();
}

void engine_fixture::SetUp() {
  start_console();
  use_buffer(0x10000, 100);
  totalmsgsin = 0;
  totalmsgs = 0;
  areas = nullptr;
  totalareas = 0;
  writefailed = false;
  keepduplicates = false;
  forget_digests();  // as at the start of a group
}

void engine_fixture::use_buffer(int32_t usable, uint32_t entries) {
  // assign may move the storage, so masterbuf is taken after it, as msgptr is below. mastersize
  // leaves out the margin: 0x10000 usable bytes get 65536 + maxmsgsize.
  block_.assign(static_cast<std::size_t>(usable) + maxmsgsize, '\0');
  masterbuf = block_.data();
  mastersize = usable;
  index_.assign(entries, msgpointer{});
  msgptr = index_.data();
  MAXPTRS = entries;
  msgcount = 0;
}

}  // namespace testing_support
