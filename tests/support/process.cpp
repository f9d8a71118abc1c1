#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace testing_support {

std::string vorn_binary() { return VORN_BINARY; }

run_result run_in(const std::string& dir, const run_options& options) {
  // Everything the child needs is made before the fork.
  const std::string& program = options.program;
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::string capture_file;  // when the output goes to a file
  int out[2] = {-1, -1};     // the read and the write end
  if (options.capture == capture_to::pipe) {
    if (pipe2(out, O_CLOEXEC) != 0) std::abort();
  } else {
    capture_file =
        options.capture == capture_to::in_dir ? dir + "/.vorn-test-output" : dir + ".transcript";
    out[1] = open(capture_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out[1] < 0) std::abort();
  }

  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    dup2(out[1], 1);
    dup2(out[1], 2);
    // The program starts with standard input, output and error alone, as
    // from a sysop's shell: whatever else the test runner left open (ctest
    // its log, a shell its job pipes) would count against an open files
    // limit, by a different number under each runner.
    if (close_range(3, ~0U, 0) != 0) _exit(127);
    for (const std::string& e : options.env) putenv(const_cast<char*>(e.c_str()));
    // The signals the program must survive reach it as a shell would
    // deliver them: nothing inherited from the test runner ignores them.
    for (const int sig : {SIGHUP, SIGPIPE, SIGXFSZ}) signal(sig, SIG_DFL);
    if (options.open_files_limit > 0) {
      const rlimit limit{options.open_files_limit, options.open_files_limit};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
    }
    if (options.file_size_limit > 0) {
      const rlimit limit{options.file_size_limit, options.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);

  run_result result;
  // A pipe is drained while the program runs, or a long transcript would
  // block it.
  std::thread drain;
  if (out[0] >= 0) {
    drain = std::thread([&] {
      char buf[4096];
      for (;;) {
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n > 0) {
          result.output.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          break;
        }
      }
    });
  }
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WUNTRACED);
    if (r < 0 && errno == EINTR) continue;
    if (r != pid || !WIFSTOPPED(status)) break;
    if (options.on_stop) options.on_stop();
    kill(pid, SIGCONT);
  }
  if (drain.joinable()) {
    drain.join();
    close(out[0]);
  } else {
    std::ifstream in(capture_file, std::ios::binary);
    result.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    in.close();
    std::filesystem::remove(capture_file);
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

run_result run(const std::string& program, const std::vector<std::string>& args,
               const std::string& dir, const std::vector<std::string>& env) {
  return run_in(dir, {.program = program, .args = args, .env = env, .capture = capture_to::in_dir});
}

bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

temp_dir::temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorn-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

temp_dir::~temp_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

directory_lock::directory_lock(const std::string& dir)
    : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

directory_lock::~directory_lock() {
  if (fd_ >= 0) close(fd_);
}

bool directory_lock::taken() const { return fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0; }

}  // namespace testing_support
