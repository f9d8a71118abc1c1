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

// Runs `program` with `args` in `dir`; `env` entries ("NAME=value") are
// added to the environment.
run_result run(const std::string& program, const std::vector<std::string>& args,
               const std::string& dir, const std::vector<std::string>& env = {});

// What run_with may add to a plain run.
struct run_options {
  std::vector<std::string> env;  // "NAME=value" entries added to the environment
  // When not 0, no file the program writes may grow beyond this many bytes,
  // as on a full disk: RLIMIT_FSIZE, with SIGXFSZ ignored so that the
  // writes fail with EFBIG instead of killing it.
  std::uint64_t file_size_limit = 0;
  // Called whenever the program stops itself (SIGSTOP), e.g. at a stop
  // point of the crash-test build; the program is continued afterwards.
  std::function<void()> on_stop;
};

// Runs `program` with `args` in `dir`. Its output is read through a pipe, so
// that nothing but the program's own files lands in `dir` and a file size
// limit or a full disk cannot cut the transcript.
run_result run_with(const std::string& program, const std::vector<std::string>& args,
                    const std::string& dir, const run_options& options);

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

}  // namespace testing_support
