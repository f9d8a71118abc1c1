// Runs a program as a sysop would, in a directory, with its standard output
// captured, for end-to-end tests.
#pragma once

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
