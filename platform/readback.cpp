/*
 * Repeats pread on the stream's descriptor until the buffer is full or the file ends.
 */
#include "platform/readback.h"

#include <unistd.h>

#include <cerrno>

namespace dos {

long read_at(std::FILE* stream, int64_t offset, void* buffer, std::size_t size) {
  const int fd = stream == nullptr ? -1 : ::fileno(stream);
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  char* at = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    // After a short read of 300 out of 1000 bytes, the next call asks for 700 at offset + 300.
    const ssize_t n = ::pread(fd, at + done, size - done, static_cast<off_t>(offset) + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long>(done);
}

}  // namespace dos
