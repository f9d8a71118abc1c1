// The dropped-area summary: which tags are one area, the order, the cap.
#include "app/filter/dropped.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/video.h"
#include "tests/support/engine.h"

namespace {

// The counts of dropped messages outlive a test, so they are cleared before and after each one.
// Console rows are gathered in rows_, cut at the newline.
class Dropped : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_dropped();
    testing_support::start_console(
        [this](std::string_view row) { rows_.emplace_back(row.substr(0, row.find('\n'))); });
    rows_.clear();  // what the console wrote starting
  }
  void TearDown() override { forget_dropped(); }

  // Returns everything written since SetUp, so a second call in one test would include the first
  // call's rows.
  std::vector<std::string> shown() {
    show_dropped_areas();
    return rows_;
  }

  std::vector<std::string> rows_;
};

// Letter case, leading blanks and whatever follows a control character do not count, so the first
// three tags are one area, shown as first spelled. FIDO.TESTS is longer and stays apart.
TEST_F(Dropped, TagsTheFilterTakesForOneAreAreCountedTogether) {
  for (const char* tag :
       {"Fido.Test\rSEEN-BY", " FIDO.TEST", "fido.test \x01PATH", "OTHER", "FIDO.TESTS", "OTHER"}) {
    note_dropped(tag);
  }
  EXPECT_EQ(dropped_messages(), 6u);
  EXPECT_EQ(dropped_areas(), 3u);
  EXPECT_EQ(shown(), (std::vector<std::string>{"* Area Fido.Test not in AREAS.BBS: 3 dropped",
                                               "* Area OTHER not in AREAS.BBS: 2 dropped",
                                               "* Area FIDO.TESTS not in AREAS.BBS: 1 dropped"}));
}

TEST_F(Dropped, NothingDroppedShowsNothing) { EXPECT_TRUE(shown().empty()); }

TEST_F(Dropped, AScreenfulAtMostTheRestSummedUp) {
  // Area k has k + 1 messages: the most are the last noted.
  for (int k = 0; k < 25; k++) {
    for (int i = 0; i <= k; i++) note_dropped(("AREA" + std::to_string(k)).c_str());
  }
  // 20 rows are 19 areas and the summary: row 0 is area 24, row 18 is area 24 - 18 = 6.
  const std::vector<std::string> rows = shown();
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_EQ(rows[0], "* Area AREA24 not in AREAS.BBS: 25 dropped");
  EXPECT_EQ(rows[18], "* Area AREA6 not in AREAS.BBS: 7 dropped");
  // Areas 0 to 5: 1 + 2 + ... + 6 messages.
  EXPECT_EQ(rows[19], "* and 6 more areas: 21 dropped");
}

TEST_F(Dropped, ALongTagIsShownCut) {
  note_dropped(std::string(600, 'T').c_str());
  const std::vector<std::string> rows = shown();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], "* Area " + std::string(32, 'T') + " not in AREAS.BBS: 1 dropped");
  // 7 + 32 + 28 = 67 characters.
  EXPECT_LT(rows[0].size(), 80u);
}

}  // namespace
