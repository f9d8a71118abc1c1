// Held packets: a packet kept open and locked from the listing until it is
// read and renamed, and the streams that read it.
//
// Promises: a file is held only under our exclusive lock, opened exactly
// as named and never through a symbolic link, so that no process that
// locks can write to it in between and what is read is the file that was
// listed; holding leaves descriptors to spare for the outputs and the
// libraries (the process's limit is raised once before a hold reports
// `full`); a stream over a held file reads it by offset from its start,
// whatever else reads it, and the first one open at a time reads into a
// buffer large enough for most packets in one call.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/closer.h"
#include "platform/crashpoint.h"
#include "platform/dosfile.h"
#include "platform/dosfile_internal.h"

namespace dos {

namespace {

// A stream over a held file: reads from its start by offset, so that the
// descriptor's own position is never used, and leaves the file held when it
// is closed.
struct held_stream {
  int fd;
  off64_t offset = 0;
  bool bigbuffer = false;  // it reads into heldbuffer
};

// One read at `offset`, tried again when a signal cut it short.
ssize_t read_at(int fd, void* buf, std::size_t size, off64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buf, size, offset);
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t held_read(void* cookie, char* buf, std::size_t size) {
  auto* h = static_cast<held_stream*>(cookie);
  const ssize_t n = read_at(h->fd, buf, size, h->offset);
  if (n > 0) h->offset += n;
  return n;
}

int held_seek(void* cookie, off64_t* position, int whence) {
  auto* h = static_cast<held_stream*>(cookie);
  if (whence == SEEK_SET) {
    h->offset = *position;
  } else if (whence == SEEK_CUR) {
    h->offset += *position;
  } else {
    errno = EINVAL;
    return -1;
  }
  *position = h->offset;
  return 0;
}

// The buffer of the stream over a held file: most packets fit, and are
// read with one call. Streams over held files are read one at a time; one
// opened while another is still open gets the library's own buffer.
constexpr std::size_t heldbuffersize = 0x40000;
char heldbuffer[heldbuffersize];
bool heldbuffer_taken = false;

int held_close(void* cookie) {
  auto* h = static_cast<held_stream*>(cookie);
  if (h->bigbuffer) heldbuffer_taken = false;
  delete h;
  return 0;
}

// Files held at once, and how many the process may hold: the soft limit of
// open descriptors, raised to the hard one the first time it is reached,
// less room for the outputs, the directory and what the libraries open.
long heldcount = 0;

bool room_to_hold() {
  constexpr long reserve = 64;
  static long limit = -1;
  static bool raised = false;
  rlimit l{};
  if (limit < 0) limit = ::getrlimit(RLIMIT_NOFILE, &l) == 0 ? static_cast<long>(l.rlim_cur) : 1024;
  if (heldcount + reserve < limit) return true;
  if (raised || ::getrlimit(RLIMIT_NOFILE, &l) != 0) return false;
  raised = true;
  l.rlim_cur = l.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &l) == 0) limit = static_cast<long>(l.rlim_cur);
  return heldcount + reserve < limit;
}

}  // namespace

static held hold_exact_unmarked(const char* name) {
  held h;
  if (!plain_name(name)) return h;
  if (!room_to_hold()) {
    h.full = true;
    fail(name, std::strerror(EMFILE));
    return h;
  }
  const int fd = closer::with_room(
      [name] { return ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW); });
  if (fd < 0) {
    h.full = errno == EMFILE || errno == ENFILE;
    fail(name, errno == ELOOP ? "a symbolic link" : std::strerror(errno));
    return h;
  }
  if (!take_lock(fd, name, SH_DENYRW)) return h;
  h.fd = fd;
  heldcount++;
  return h;
}

held hold_exact(const char* name) {
  const held h = hold_exact_unmarked(name);
  crashpoint("fileop/open");
  return h;
}

long read_held(const held& hold, void* buffer, std::size_t size, int64_t offset) {
  if (hold.fd < 0) {
    errno = EBADF;
    return -1;
  }
  return read_at(hold.fd, buffer, size, offset);
}

std::FILE* stream_over(const held& hold) {
  auto* h = new (std::nothrow) held_stream{hold.fd};
  if (h == nullptr) return nullptr;
  cookie_io_functions_t io{};
  io.read = held_read;
  io.seek = held_seek;
  io.close = held_close;
  std::FILE* f = ::fopencookie(h, "r", io);
  if (f == nullptr) {
    delete h;
    return nullptr;
  }
  // A stream of this kind reads a byte per call unless it has a buffer.
  if (!heldbuffer_taken && std::setvbuf(f, heldbuffer, _IOFBF, heldbuffersize) == 0) {
    heldbuffer_taken = h->bigbuffer = true;
  }
  return f;
}

void release(held& hold) {
  if (hold.fd < 0) return;
  ::close(hold.fd);
  hold.fd = -1;
  heldcount--;
}

}  // namespace dos
