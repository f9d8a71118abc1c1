// The standard library's heap, with a seam through which tests make large
// requests fail (the shipped program never sets it).
#pragma once

#include <cstddef>
#include <functional>

namespace heap {

void* calloc(std::size_t count, std::size_t size);
void* realloc(void* block, std::size_t size);
void free(void* block);

// Tests: from now on a request of `bytes` bytes (count * size for calloc,
// the new size for realloc) fails when `fails(bytes)` is true. An empty
// function lifts the seam.
void fail_when(std::function<bool(std::size_t bytes)> fails);

}  // namespace heap
