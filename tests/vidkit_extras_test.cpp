// The console extras checked on the cells of video memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console/vidkit.h"
#include "platform/screen.h"
#include "platform/video.h"
#include "tests/support/cells.h"

namespace {

using testing_support::all_cells;
using testing_support::cell_at;
using testing_support::label_row;
using testing_support::same_record;

// Each test starts on a blank 80 by 25 screen on the direct path. Tests that loop over both paths
// call SetUp again themselves, so that no pass sees the cells, window or cursor of the one before.
class VidkitExtras : public ::testing::Test {
 protected:
  // clrscr has to follow textmode, which resets the record and sets attribute 15 but writes no
  // cell; together they leave 0x0F20 everywhere.
  void SetUp() override {
    screen::attach(screen::mode::transcript, 25, [](std::string_view) {});
    directvideo = 1;
    textmode(TEXTMODE_KEEP);
    clrscr();
  }
  void TearDown() override { directvideo = 0; }
};

// Window: screen rows 3..12 (h = 10) holding "line 1".."line 10".
TEST_F(VidkitExtras, InsertAndDeleteLine) {
  const struct {
    const char* name;
    void (*op)();
    uint8_t cursor_y;
    std::vector<int> lines;  // what window rows 1..10 show afterwards; 0 a blank row
  } cases[] = {
      {"insline middle", insline, 4, {1, 2, 3, 0, 4, 5, 6, 7, 8, 9}},
      {"delline middle", delline, 4, {1, 2, 3, 5, 6, 7, 8, 9, 10, 0}},
      {"insline bottom", insline, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0}},
      {"delline bottom", delline, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0}},
      {"insline top", insline, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const uint16_t path : {1, 0}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " directvideo " + std::to_string(path));
      SetUp();
      label_row(2, "above", 0x07);
      label_row(13, "below", 0x07);
      // Each line has its own attribute, 0x11 to 0x1A, so the check below can tell that attributes
      // travel with the text.
      for (int i = 1; i <= 10; i++) label_row(2 + i, "line " + std::to_string(i), 0x10 + i);
      window(1, 3, 80, 12);
      textattr(0x5A);
      gotoxy(7, c.cursor_y);
      // The path is switched after the screen is prepared, so that the operation under test is
      // what takes it.
      directvideo = path;
      const text_info before = c_ti;

      c.op();

      EXPECT_TRUE(same_record(c_ti, before));
      EXPECT_EQ(gfx::cursor_x(), 7);
      EXPECT_EQ(gfx::cursor_y(), 2 + c.cursor_y);
      EXPECT_EQ(vram::row_text(2), "above");
      EXPECT_EQ(vram::row_text(13), "below");
      for (int row = 1; row <= 10; row++) {
        const int line = c.lines[row - 1];
        if (line == 0) {
          // A blank row holds code 0 in the current attribute, not spaces, hence 0x5A00 and a look
          // at the cells themselves.
          for (int x = 1; x <= 80; x++) ASSERT_EQ(cell_at(x, 2 + row), 0x5A00) << row << "," << x;
        } else {
          EXPECT_EQ(vram::row_text(2 + row), "line " + std::to_string(line)) << row;
          EXPECT_EQ(vram::attribute_at(1, 2 + row), 0x10 + line) << row;
        }
      }
    }
  }
}

TEST_F(VidkitExtras, GettextThenPuttextRestoresEveryCell) {
  for (const uint16_t path : {1, 0}) {
    SCOPED_TRACE(path);
    SetUp();
    // No two cells get the same value: 613 times a column difference never equals 37 times a row
    // difference on this screen, and the largest value, 49965, fits 16 bits. A cell put in the
    // wrong place therefore shows.
    for (int y = 1; y <= 25; y++)
      for (int x = 1; x <= 80; x++)
        vram::store(vram::colour_base, (y - 1) * 80 + x - 1,
                    static_cast<uint16_t>(x * 613 + y * 37));
    const std::vector<uint16_t> before = all_cells();
    gotoxy(3, 4);
    directvideo = path;
    // imagesize counts bytes and a cell takes two: 70 columns by 16 rows are 2240 bytes, so 1120
    // elements.
    std::vector<int16_t> saved(static_cast<std::size_t>(imagesize(10, 5, 79, 20) / 2));
    gettext(10, 5, 79, 20, saved.data());
    // Column 10 of row 5 is cell 4 * 80 + 9 = 329. The rectangle is 70 wide, so element 70 is the
    // start of row 6.
    EXPECT_EQ(static_cast<uint16_t>(saved[0]), before[4 * 80 + 9])
        << "row after row, left to right";
    EXPECT_EQ(static_cast<uint16_t>(saved[1]), before[4 * 80 + 10]);
    EXPECT_EQ(static_cast<uint16_t>(saved[70]), before[5 * 80 + 9]);
    textattr(0x70);
    clrscr();
    gotoxy(3, 4);
    puttext(10, 5, 79, 20, saved.data());
    for (int y = 5; y <= 20; y++)
      for (int x = 10; x <= 79; x++)
        ASSERT_EQ(cell_at(x, y), before[(y - 1) * 80 + x - 1]) << x << "," << y;
    EXPECT_EQ(gfx::cursor_x(), 3) << "the visible cursor is put back";
    EXPECT_EQ(gfx::cursor_y(), 4);
  }
}

// The first call has its left edge beyond its right, the second its top below its bottom. The
// source cells differ from the blank screen, so a stray write would be seen.
TEST_F(VidkitExtras, InvertedRectangleMovesNoCell) {
  const std::vector<uint16_t> before = all_cells();
  int16_t cells[4] = {0x4141, 0x4141, 0x4141, 0x4141};
  puttext(5, 5, 4, 6, cells);
  puttext(5, 6, 6, 5, cells);
  EXPECT_EQ(all_cells(), before);
}

TEST_F(VidkitExtras, ImageSize) {
  EXPECT_EQ(imagesize(1, 1, 80, 25), 4000);
  EXPECT_EQ(imagesize(7, 3, 7, 3), 2);
  EXPECT_EQ(imagesize(10, 5, 79, 20), 70 * 16 * 2);
}

TEST_F(VidkitExtras, ColourHelpers) {
  // The background is the high four bits. textcolor does not mask its argument: 20 is 0x14, whose
  // upper part lands in the background. Likewise 9 in textbackground sets bit 7, giving 0x97.
  const struct {
    const char* name;
    uint8_t from;
    void (*op)();
    uint8_t to;
  } cases[] = {
      {"textbackground(1)", 0x07, [] { textbackground(1); }, 0x17},
      {"then textcolor(14)", 0x17, [] { textcolor(14); }, 0x1E},
      {"textbackground(9) sets blink", 0x07, [] { textbackground(9); }, 0x97},
      {"textcolor(20) carries into background", 0x07, [] { textcolor(20); }, 0x14},
      {"highvideo", 0x07, [] { highvideo(3); }, 0x87},
      {"lowvideo", 0x87, [] { lowvideo(3); }, 0x07},
      {"normvideo", 0xCE, [] { normvideo(); }, 0x07},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    textattr(c.from);
    c.op();
    EXPECT_EQ(c_ti.attr, c.to);
  }
  textattr(0x07);
  textbackground(1);
  textcolor(14);
  cputs("x");
  EXPECT_EQ(cell_at(1, 1), 0x1E78) << "later cells take the attribute";
}

TEST_F(VidkitExtras, SettextinfoRestoresGettextinfo) {
  window(10, 5, 40, 15);
  gotoxy(7, 3);
  textattr(0x4E);
  text_info saved;
  gettextinfo(&saved);
  saved.attr_normal = 0x33;  // copied as a whole record, never looked at
  saved.video_mode = 3;

  // Window, cursor and attribute are all changed, so that the restore has something to undo in
  // each.
  window(1, 1, 80, 25);
  gotoxy(50, 20);
  textattr(0x07);
  settextinfo(&saved);

  EXPECT_TRUE(same_record(c_ti, saved));
  // Window column 7 from left edge 10 is screen column 16; window row 3 from top edge 5 is screen
  // row 7.
  EXPECT_EQ(gfx::cursor_x(), 16);
  EXPECT_EQ(gfx::cursor_y(), 7);
  cputs("ab\r\n");
  EXPECT_EQ(cell_at(16, 7), 0x4E61);
  EXPECT_EQ(wherey(), 4) << "the window came back too";
}

// A broken record is clamped: window onto the screen, cursor into the
// window, and output stays inside.
TEST_F(VidkitExtras, SettextinfoClampsBrokenRecord) {
  // The top 30 becomes 25 and the bottom 20 is raised to meet it, which leaves a window of one
  // row; that is why the cursor's row 40 ends as 1.
  text_info broken{0, 30, 200, 20, 0x1F, 0, 0, 99, 200, 90, 40};
  settextinfo(&broken);
  EXPECT_EQ(c_ti.scr_cols, 80);
  EXPECT_EQ(c_ti.scr_rows, 25);
  EXPECT_EQ(c_ti.win_left, 1);
  EXPECT_EQ(c_ti.win_top, 25);
  EXPECT_EQ(c_ti.win_right, 80);
  EXPECT_EQ(c_ti.win_bottom, 25);
  EXPECT_EQ(c_ti.cur_x, 80);
  EXPECT_EQ(c_ti.cur_y, 1);
  EXPECT_EQ(gfx::cursor_x(), 80);
  EXPECT_EQ(gfx::cursor_y(), 25);
  cputs("xyz");  // the one-row window scrolls its only row away at the wrap
  EXPECT_EQ(vram::row_text(25), "yz");
  EXPECT_EQ(vram::row_text(24), "");
}

TEST_F(VidkitExtras, PutchAndCputchMoveVisibleCursor) {
  for (void (*op)(uint8_t) : {putch, cputch}) {
    SetUp();
    op('Q');
    EXPECT_EQ(cell_at(1, 1), 0x0F51);
    EXPECT_EQ(gfx::cursor_x(), 2);
    // A line feed moves down without returning to column 1.
    op('\n');
    EXPECT_EQ(gfx::cursor_y(), 2);
    EXPECT_EQ(gfx::cursor_x(), 2);
  }
}

TEST_F(VidkitExtras, CursorShapeGoesToBios) {
  const uint32_t calls = bios::calls();
  // The shape is read back through the next change, which returns the shape it replaces.
  _setcursortype(0x2000);
  EXPECT_EQ(bios::calls(), calls + 1);
  EXPECT_EQ(gfx::_settextcursor(0x0607), 0x2000);
}

}  // namespace
