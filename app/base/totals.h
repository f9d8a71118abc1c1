// The arithmetic of the time and rate figures, as pure functions.
#pragma once

#include <cstdint>

// A time in hundredths, never 0 (a run under a hundredth counts as one).
uint32_t nonzero_hundredths(uint32_t t);
// Mean of messages in and out per second over `t` hundredths (t > 0),
// rounded half up: r = (in + out) * 5000 / t, then r / 100, plus 1 when
// r % 100 >= 50. Computed in 64 bits, so a hub's run never wraps.
uint64_t msgs_per_second(uint64_t in, uint64_t out, uint32_t t);
