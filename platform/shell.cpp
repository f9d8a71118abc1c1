#include "platform/shell.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

extern char** environ;

namespace pc {
namespace {

// As system() does: while the command runs, a Ctrl-C or Ctrl-\ typed at the
// terminal reaches both processes and must end the command only; this
// process then reports how it ended, its lock held until then.
class terminal_signals_ignored {
 public:
  terminal_signals_ignored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &int_);
    ::sigaction(SIGQUIT, &ignore, &quit_);
  }
  ~terminal_signals_ignored() {
    ::sigaction(SIGINT, &int_, nullptr);
    ::sigaction(SIGQUIT, &quit_, nullptr);
  }
  terminal_signals_ignored(const terminal_signals_ignored&) = delete;
  terminal_signals_ignored& operator=(const terminal_signals_ignored&) = delete;

 private:
  struct sigaction int_ {};
  struct sigaction quit_ {};
};

}  // namespace

int run_shell(const char* command) {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  if (int err = ::posix_spawnattr_init(&attr); err != 0) {
    errno = err;
    return -1;
  }
  ::posix_spawn_file_actions_init(&actions);
  // The command gets the signal actions a shell would give it: the ones
  // this process ignores (a lost terminal, a closed pipe, a file size
  // limit) and the terminal's, ignored below, act again; none is blocked.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int sig : {SIGHUP, SIGPIPE, SIGXFSZ, SIGINT, SIGQUIT}) sigaddset(&defaults, sig);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // Every descriptor of ours is opened close-on-exec; this makes sure of it
  // for the lock: were the command, or a daemon it starts, to inherit it,
  // the inbound would stay locked for that process's life.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  const terminal_signals_ignored ignored;
  char sh[] = "sh";
  char dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(command), nullptr};
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (err != 0) {
    errno = err;
    return -1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace pc
