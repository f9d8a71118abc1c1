// Writes that bypass a stream's buffer, and the stream a dry run writes to.
//
// Promises: write_pieces() puts its pieces after what the stream held, in
// order, straight from where they lie, and leaves the stream's position
// where the file's is; the sink takes every byte and keeps none.
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>

#include "platform/dosfile.h"
#include "platform/dosfile_internal.h"

namespace dos {

std::size_t write_pieces(std::FILE* stream, const piece* pieces, std::size_t count) {
  const int fd = stream == nullptr ? -1 : ::fileno(stream);
  if (fd < 0) {
    for (std::size_t i = 0; i < count; i++) {
      if (std::fwrite(pieces[i].data, 1, pieces[i].size, stream) != pieces[i].size) return i;
    }
    return count;
  }
  if (std::fflush(stream) != 0) return 0;
  std::size_t done = 0;    // pieces written whole
  std::size_t offset = 0;  // bytes of pieces[done] written already
  while (done < count) {
    iovec iov[IOV_MAX];
    int n = 0;
    for (std::size_t i = done; i < count && n < IOV_MAX; i++, n++) {
      const std::size_t skip = i == done ? offset : 0;
      iov[n].iov_base = const_cast<char*>(static_cast<const char*>(pieces[i].data) + skip);
      iov[n].iov_len = pieces[i].size - skip;
    }
    const ssize_t written = ::writev(fd, iov, n);
    if (written < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (written == 0) {
      errno = EIO;
      break;
    }
    // Count off what went out: whole pieces, then part of the next.
    std::size_t left = static_cast<std::size_t>(written);
    while (done < count && left >= pieces[done].size - offset) {
      left -= pieces[done].size - offset;
      offset = 0;
      done++;
    }
    offset += left;
  }
  // The stream's own idea of the file position is behind what went past it.
  const int err = errno;
  std::fseek(stream, 0, SEEK_CUR);
  errno = err;
  return done;
}

std::FILE* open_sink() {
  cookie_io_functions_t io{};
  io.write = [](void*, const char*, std::size_t size) { return static_cast<ssize_t>(size); };
  io.close = [](void*) { return 0; };
  std::FILE* f = ::fopencookie(nullptr, "w", io);
  if (f == nullptr) fail_errno("(sink)", errno);
  return f;
}

}  // namespace dos
