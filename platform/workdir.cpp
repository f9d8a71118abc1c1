/*
 * Turns a failed directory change into errno's text.
 */
#include "platform/workdir.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dos {

const char* chdir(const char* path) {
  if (::chdir(path) == 0) return nullptr;
  // Later strerror calls may overwrite this text.
  return std::strerror(errno);
}

}  // namespace dos
