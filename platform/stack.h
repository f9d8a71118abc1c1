// Stands in for the C library's stackavail(): the free stack space, measured
// from the stack limit of the process and the current stack position.
#pragma once

#include <cstddef>

namespace pc {
std::size_t stackavail();
// Tests: stackavail() reports `bytes` from now on; 0 measures the real stack again.
void pretend_stackavail(std::size_t bytes);
}  // namespace pc
