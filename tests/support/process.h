// Runs a program as a sysop would, in a directory, with its standard output
// captured, for end-to-end tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

struct run_result {
  int exit_code = -1;  // -1 when the program did not exit normally
  int signal = 0;      // the signal that ended it, if any
  std::string output;  // standard output and standard error
};

// Where a run's standard output and standard error go while it runs.
enum class capture_to {
  // A pipe: nothing lands in any directory, and neither a file size limit
  // nor a full disk can cut the transcript.
  pipe,
  // A file in the directory (".vorn-test-output"), removed after the run.
  in_dir,
  // A file beside the directory ("<dir>.transcript"), removed after the
  // run, so that the directory holds nothing but what the program leaves.
  beside_dir,
};

// The shipped program, the default of run_options::program.
std::string vorn_binary();

// How run_in runs a program.
struct run_options {
  std::string program = vorn_binary();
  std::vector<std::string> args = {};  // after the program's name
  std::vector<std::string> env = {};   // "NAME=value" entries added to the environment
  capture_to capture = capture_to::pipe;
  // When not 0, no file the program writes may grow beyond this many bytes:
  // RLIMIT_FSIZE, as `ulimit -f` sets it. SIGXFSZ keeps its default action,
  // as it has in a shell: the program itself must keep it from killing it.
  std::uint64_t file_size_limit = 0;
  // When not 0, the program may have no more files open at once than this
  // (RLIMIT_NOFILE, soft and hard, as `ulimit -n` sets it). It starts with
  // descriptors 0, 1 and 2 alone, whatever the test runner has open.
  std::uint64_t open_files_limit = 0;
  // Called whenever the program stops itself (SIGSTOP), e.g. at a stop
  // point of the crash-test build; the program is continued afterwards.
  std::function<void()> on_stop = nullptr;
};

// Runs a program in `dir` as `options` say and waits for its end.
run_result run_in(const std::string& dir, const run_options& options = {});

// Runs `program` with `args` in `dir`, its output captured in the
// directory; `env` entries ("NAME=value") are added to the environment.
run_result run(const std::string& program, const std::vector<std::string>& args,
               const std::string& dir, const std::vector<std::string>& env = {});

// Whether `text` (a transcript, say) holds `piece`.
bool has(const std::string& text, const std::string& piece);

// A fresh temporary directory, removed with everything in it on destruction.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Holds the lock every run takes on a directory, as another run would.
class directory_lock {
 public:
  explicit directory_lock(const std::string& dir);
  ~directory_lock();
  directory_lock(const directory_lock&) = delete;
  directory_lock& operator=(const directory_lock&) = delete;
  // Takes the lock if it is free; false while a run holds it.
  bool taken() const;

 private:
  int fd_;
};

}  // namespace testing_support
