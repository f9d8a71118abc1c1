/*
 * Integer rate arithmetic, kept in hundredths until rounded.
 */
#include "app/base/totals.h"

uint32_t nonzero_hundredths(uint32_t t) { return t == 0 ? 1 : t; }

uint64_t msgs_per_second(uint64_t in, uint64_t out, uint32_t t) {
  // 30 in, 20 out, t 200: r is 1250, giving 13.
  const uint64_t r = (in + out) * 5000 / t;
  return r / 100 + (r % 100 >= 50 ? 1 : 0);
}
