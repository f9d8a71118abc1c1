/*
 * Checks that oldest_packets hands back the oldest packets in one fixed order, whatever order they
 * were offered in. Each test shuffles its packets, offers them one by one, then compares what
 * take() returns and what eligible() counts. The shuffle seeds are fixed, so a failing order can
 * be repeated.
 */
#include "app/scan/scanorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

listedpacket packet(int64_t mtime, const std::string& ondisk) {
  std::string upper = ondisk;
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return listedpacket{mtime, upper, ondisk, {}};
}

std::vector<std::string> names(const std::vector<listedpacket>& ps) {
  std::vector<std::string> out;
  for (const listedpacket& p : ps) out.push_back(p.ondisk);
  return out;
}

TEST(ScanOrder, OldestFirstThenByNameThenBySpelling) {
  // Offered in every order, the same packets come out in one order.
  std::vector<listedpacket> ps = {packet(30, "a.pkt"), packet(10, "z.pkt"), packet(20, "b.pkt"),
                                  packet(20, "a.pkt"), packet(20, "A.pkt")};
  std::mt19937 rng(7);
  for (int round = 0; round < 20; round++) {
    std::shuffle(ps.begin(), ps.end(), rng);
    oldest_packets pick(10, nullptr);
    for (const listedpacket& p : ps) pick.offer(p);
    EXPECT_EQ(pick.eligible(), 5u);
    // At mtime 20 the upper-cased names put both spellings of A.PKT before B.PKT, and 'A' (65)
    // then sorts before 'a' (97).
    EXPECT_EQ(names(pick.take()),
              (std::vector<std::string>{"z.pkt", "A.pkt", "a.pkt", "b.pkt", "a.pkt"}));
  }
}

TEST(ScanOrder, KeepsTheOldestThatFitAndCountsTheRest) {
  struct Case {
    std::size_t room;
    int after;  // mtime of the last packet handed before, -1 for none
    std::vector<int> kept;
    std::size_t eligible;
  };
  // With room 3 after mtime 2, packets 3 to 9 are eligible, seven in all, but only 3, 4 and 5 are
  // kept. Room 0 keeps none and still counts ten.
  const Case cases[] = {
      {3, -1, {0, 1, 2}, 10}, {0, -1, {}, 10}, {3, 2, {3, 4, 5}, 7},
      {20, 7, {8, 9}, 2},     {5, 9, {}, 0},
  };
  std::vector<int> mtimes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::shuffle(mtimes.begin(), mtimes.end(), std::mt19937(3));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    // It shares its name with the offered packets, so mtime alone decides, and the packet equal to
    // it is left out too.
    const listedpacket last = packet(c.after, "p.pkt");
    oldest_packets pick(c.room, c.after < 0 ? nullptr : &last);
    for (int t : mtimes) pick.offer(packet(t, "p.pkt"));
    std::vector<int> kept;
    for (const listedpacket& p : pick.take()) kept.push_back(static_cast<int>(p.mtime));
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(pick.eligible(), c.eligible);
  }
}

}  // namespace
