#include "app/base/totals.h"

#include <gtest/gtest.h>

TEST(Totals, RunUnderAHundredthCountsAsOne) {
  EXPECT_EQ(nonzero_hundredths(0), 1u);
  EXPECT_EQ(nonzero_hundredths(1), 1u);
  EXPECT_EQ(nonzero_hundredths(1205), 1205u);
}

TEST(Totals, RateIsMeanOfInAndOutRoundedHalfUp) {
  struct Case {
    uint64_t in, out;
    uint32_t t;
    uint64_t rate;
  };
  const Case cases[] = {
      {100, 100, 100, 100},  // 100 in and 100 out in one second
      {1, 0, 100, 1},        // 0.5 per second rounds up
      {1, 0, 101, 0},        // 0.495 per second rounds down
      {3, 0, 200, 1},        // 0.75
      {0, 0, 1, 0},
      {1, 1, 1, 100},        // a run under a hundredth: t = 1
      {300000, 300000, 6000, 5000},  // a hub's run must not wrap in 32 bits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(msgs_per_second(c.in, c.out, c.t), c.rate) << c.in << " " << c.out << " " << c.t;
  }
}
