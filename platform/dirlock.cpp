#include "platform/dirlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/crashpoint.h"

namespace dos {
namespace {

double seconds_since(const timespec& start) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

}  // namespace

int lock_directory(unsigned seconds, void (*waiting)()) {
  // The directory itself is locked, not a file in it: nothing is left
  // behind, and a lock file deleted by a sysop's clean-up cannot split the
  // runs.
  const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  bool told = false;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      crashpoint("locked");
      return 1;  // the descriptor stays open, and the lock with it
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const int err = errno;
      ::close(fd);
      errno = err;
      return -1;
    }
    if (seconds_since(start) >= seconds) {
      ::close(fd);
      return 0;
    }
    if (!told && waiting != nullptr) waiting();
    told = true;
    const timespec pause{0, 100 * 1000 * 1000};  // a tenth of a second between tries
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace dos
