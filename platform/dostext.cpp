// Mode "rt" of the file services: DOS text mode as a read sees it.
//
// Promises: the stream drops every CR byte and ends the file at the first
// 0x1A byte, however the reads fall; it runs under stdio, so fgets, feof
// and ferror work as usual; closing it closes the descriptor it was given.
// When no stream can be had, the descriptor is left open to its caller.
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <new>

#include "platform/dosfile_internal.h"

namespace dos {
namespace {

// Mode "rt": CR bytes are dropped and a 0x1A byte ends the file, as DOS
// text mode reads. Runs under stdio, so fgets, feof and ferror work as usual.
struct text_source {
  int fd;
  bool ended;  // 0x1A seen: nothing more is read from the file
};

ssize_t text_read(void* cookie, char* out, std::size_t size) {
  auto* t = static_cast<text_source*>(cookie);
  // stdio takes a result of 0 for the end of the file, so a chunk that held
  // only CR bytes must not end the read.
  while (!t->ended) {
    const ssize_t n = ::read(t->fd, out, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) return 0;
    ssize_t kept = 0;
    for (ssize_t i = 0; i < n; i++) {
      if (out[i] == '\x1A') {
        t->ended = true;
        break;
      }
      if (out[i] != '\r') out[kept++] = out[i];
    }
    if (kept > 0) return kept;
  }
  return 0;
}

int text_close(void* cookie) {
  auto* t = static_cast<text_source*>(cookie);
  const int r = ::close(t->fd);
  delete t;
  return r;
}

}  // namespace

std::FILE* open_text_stream(int fd) {
  auto* t = new (std::nothrow) text_source{fd, false};
  if (t == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  cookie_io_functions_t io{};
  io.read = text_read;
  io.close = text_close;
  std::FILE* f = ::fopencookie(t, "r", io);
  if (f == nullptr) delete t;
  return f;
}

}  // namespace dos
