// Stands in for the C library's clock() of the original system, which counted
// hundredths of a second of wall-clock time since the program started.
//
// Guarantees: monotonic (never runs backwards, unaffected by changes of the
// time of day); starts at 0 when the program starts.
#pragma once

#include <cstdint>

namespace pc {
// Hundredths of a second since the program started.
uint32_t clock();
}  // namespace pc
