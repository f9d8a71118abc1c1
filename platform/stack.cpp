#include "platform/stack.h"

#include <pthread.h>
#include <sys/resource.h>

#include <cstdint>

namespace pc {
namespace {
std::size_t pretended = 0;  // 0: measure
// Reported when no limit can be found: a Linux stack is megabytes deep.
constexpr std::size_t unknown = std::size_t{1} << 20;

// Lowest address the calling thread's stack may grow down to; 0 when unknown.
// For the main thread the C library derives it from the stack size limit.
uintptr_t stack_floor() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* base = nullptr;
  std::size_t size = 0;
  const int got = pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_destroy(&attr);
  return got == 0 ? reinterpret_cast<uintptr_t>(base) : 0;
}

// Without thread attributes: the size limit below the first frame measured.
uintptr_t floor_from_limit(uintptr_t here) {
  rlimit limit{};
  if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return here > limit.rlim_cur ? here - static_cast<uintptr_t>(limit.rlim_cur) : 0;
}
}  // namespace

std::size_t stackavail() {
  if (pretended != 0) return pretended;
  // The frame address, not a local's: a sanitizer may keep locals elsewhere.
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  thread_local uintptr_t floor = 0;
  if (floor == 0) floor = stack_floor();
  if (floor == 0) floor = floor_from_limit(here);
  if (floor == 0) return unknown;
  if (here <= floor) return 0;
  return static_cast<std::size_t>(here - floor);
}

void pretend_stackavail(std::size_t bytes) { pretended = bytes; }
}  // namespace pc
