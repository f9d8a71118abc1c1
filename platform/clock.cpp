/*
 * Counts hundredths of a second on the monotonic clock from a start taken during static
 * initialisation; the 32-bit result wraps after about 497 days.
 */
#include "platform/clock.h"

#include <time.h>

namespace pc {
namespace {
uint64_t now_hundredths() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 100 + static_cast<uint64_t>(ts.tv_nsec) / 10000000;
}
const uint64_t start = now_hundredths();
}  // namespace

uint32_t clock() { return static_cast<uint32_t>(now_hundredths() - start); }
}  // namespace pc
