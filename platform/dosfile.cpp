// The record every file service shares: why the last failing call failed,
// with the file name. Each call that fails writes it before returning; it
// holds until the next failure, so a caller may read it after any number
// of calls that went well. One thread writes it: the program's.
#include "platform/dosfile.h"

#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "platform/dosfile_internal.h"

namespace dos {
namespace {

std::string error_text;  // what last_error() reports; written by every failing call

}  // namespace

void fail(const char* name, const char* reason) { error_text = std::string(name) + ": " + reason; }
void fail_errno(const char* name, int err) { fail(name, std::strerror(err)); }

std::string stream_name(int fd) {
  if (fd < 0) return "stream";
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
  if (n <= 0) return "file descriptor " + std::to_string(fd);
  return std::string(path, static_cast<std::size_t>(n));
}

const char* last_error() { return error_text.c_str(); }

}  // namespace dos
