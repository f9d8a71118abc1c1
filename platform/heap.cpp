#include "platform/heap.h"

#include <cstdlib>
#include <limits>
#include <utility>

namespace heap {
namespace {
std::function<bool(std::size_t)> failing;  // empty: every request goes to the heap

bool refused(std::size_t bytes) { return failing && failing(bytes); }
}  // namespace

void* calloc(std::size_t count, std::size_t size) {
  // An overflowing product is left to the library, which refuses it; the
  // seam sees the largest count instead of a wrapped one.
  const std::size_t bytes = size != 0 && count > std::numeric_limits<std::size_t>::max() / size
                                ? std::numeric_limits<std::size_t>::max()
                                : count * size;
  if (refused(bytes)) return nullptr;
  return std::calloc(count, size);
}

void* realloc(void* block, std::size_t size) {
  if (refused(size)) return nullptr;  // like a failed realloc: the block is kept
  return std::realloc(block, size);
}

void free(void* block) { std::free(block); }

void fail_when(std::function<bool(std::size_t bytes)> fails) { failing = std::move(fails); }

}  // namespace heap
