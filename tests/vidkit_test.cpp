// The console checked on the cells of video memory.
#include "console/vidkit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/screen.h"
#include "platform/stack.h"
#include "platform/video.h"
#include "tests/support/cells.h"

namespace {

using testing_support::all_cells;
using testing_support::cell_at;
using testing_support::label_row;
using testing_support::same_record;

// Holds the console's global state steady around each test and collects what the screen writes to
// its transcript. Tests may call start again to get a blank screen and an empty transcript midway.
class Vidkit : public ::testing::Test {
 protected:
  // The path is set to direct before clrscr runs, and clrscr is needed because textmode leaves the
  // cells as they were. _wscroll is not touched here, so a test that changes it and then calls
  // start keeps its value.
  void start(uint8_t rows = 25) {
    transcript.clear();
    screen::attach(screen::mode::transcript, rows,
                   [this](std::string_view bytes) { transcript += bytes; });
    directvideo = 1;
    textmode(TEXTMODE_KEEP);
    clrscr();
  }
  void SetUp() override {
    _wscroll = 1;
    start();
  }
  void TearDown() override {
    // The sink given in start captures this, so it must be replaced before the fixture goes away.
    // The same call brings back 25 rows after a test with a taller screen.
    screen::attach(screen::mode::transcript, 25, [](std::string_view) {});
    // 0 ends the pretence: the real stack is measured again.
    pc::pretend_stackavail(0);
    directvideo = 0;
    _wscroll = 1;
  }
  std::string transcript;
};

TEST_F(Vidkit, TextmodeSetsUpWholeScreen) {
  // The record is zeroed first, so that the values found afterwards must come from textmode. The
  // spaces in 0x0F20 are still those of the clrscr in start.
  c_ti = text_info{};
  textmode(TEXTMODE_KEEP);
  EXPECT_TRUE(same_record(c_ti, text_info{1, 1, 80, 25, 15, 0, 0, 25, 80, 1, 1}));
  EXPECT_EQ(ourscreen, vram::colour_base);
  EXPECT_EQ(cell_at(1, 1), 0x0F20) << "textmode writes no cell";
}

TEST_F(Vidkit, AdapterKindChoosesVideoMemory) {
  const struct {
    int16_t adapter;
    uint32_t base;
  } cases[] = {
      {1, vram::mono_base}, {3, vram::mono_base}, {2, vram::colour_base}, {6, vram::colour_base}};
  for (const auto& c : cases) {
    gfx::set_adapter(c.adapter);
    // ourscreen is expected to follow the adapter at the textmode call, so the mode is set anew
    // for each case.
    textmode(TEXTMODE_KEEP);
    EXPECT_EQ(ourscreen, c.base) << "adapter " << c.adapter;
  }
}

TEST_F(Vidkit, InitPrintsOnBiosPathAtTopLeft) {
  start();
  directvideo = 0;
  const uint32_t calls = bios::calls();
  vidkit_init();
  EXPECT_EQ(vram::row_text(1), "vidkit init'd");
  EXPECT_EQ(vram::attribute_at(1, 1), 15);
  EXPECT_EQ(wherex(), 1);
  EXPECT_EQ(wherey(), 2);
  // The text has 13 characters, which makes 26 calls; the end of the line adds none.
  EXPECT_EQ(bios::calls() - calls, 2u * 13) << "two BIOS calls per cell";
  EXPECT_EQ(transcript, "vidkit init'd\n");
}

TEST_F(Vidkit, WrapsAfterColumn80) {
  // The 80th character already moves the cursor to column 1 of row 2, so the CR LF that follows
  // leads to row 3 and leaves row 2 empty.
  cputs(std::string(80, 'x').c_str());
  EXPECT_EQ(wherex(), 1);
  EXPECT_EQ(wherey(), 2);
  cputs("\r\n");
  EXPECT_EQ(vram::row_text(1), std::string(80, 'x'));
  EXPECT_EQ(vram::row_text(2), "");
  EXPECT_EQ(wherey(), 3);
  // The screen wrapped the line; the transcript writes it once, whole, with
  // no empty line for the row the wrap left the cursor on.
  EXPECT_EQ(transcript, std::string(80, 'x') + "\n");
}

TEST_F(Vidkit, LineFeedKeepsColumn) {
  // After "ab" the cursor is in column 3; the line feed keeps it there, so the c lands in column 3
  // of row 2.
  cputs("ab\nc");
  EXPECT_EQ(vram::row_text(1), "ab");
  EXPECT_EQ(cell_at(3, 2), 0x0F00 | 'c');
  EXPECT_EQ(wherex(), 4);
  EXPECT_EQ(wherey(), 2);
}

TEST_F(Vidkit, ScrollsOnBottomRow) {
  // The line feed case ends in column 7, behind the six letters of "bottom". The wrap case fills
  // columns 79 and 80, and the move past the edge scrolls. Its row 24 is checked by cell after the
  // loop, so it has to stay the last case.
  const struct {
    const char* name;
    uint8_t x;
    const char* text;
    uint8_t cursor_x;
    const char* row24;
  } cases[] = {
      {"line feed", 1, "bottom\n", 7, "bottom"},
      {"wrap", 79, "ab", 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clrscr();
    label_row(1, "first");
    label_row(2, "second");
    gotoxy(c.x, 25);
    cputs(c.text);
    EXPECT_EQ(vram::row_text(1), "second");
    if (c.row24 != nullptr) {
      EXPECT_EQ(vram::row_text(24), c.row24);
    }
    EXPECT_EQ(vram::row_text(25), "");
    EXPECT_EQ(cell_at(1, 25), 0x0F00) << "the new bottom line holds code 0 in attr";
    EXPECT_EQ(wherex(), c.cursor_x);
    EXPECT_EQ(wherey(), 25);
  }
  EXPECT_EQ(cell_at(79, 24), 0x0F00 | 'a');
  EXPECT_EQ(cell_at(80, 24), 0x0F00 | 'b');
}

TEST_F(Vidkit, ControlCharacters) {
  // Backspace moves without erasing: from column 4 two of them lead to column 2, where X replaces
  // b and c survives.
  cputs("abc\b\bX");
  EXPECT_EQ(vram::row_text(1), "aXc");
  EXPECT_EQ(wherex(), 3);

  gotoxy(1, 2);
  cputs("\bY");
  EXPECT_EQ(vram::row_text(2), "Y") << "BS at column 1 does nothing";

  gotoxy(4, 3);
  cputchar(0);
  EXPECT_EQ(wherex(), 4);
  EXPECT_EQ(cell_at(4, 3), 0x0F20) << "NUL writes nothing";

  // Tab and vertical tab are stored as the cells 0x09 and 0x0B, one column each.
  cputs("\t\v");
  EXPECT_EQ(cell_at(4, 3), 0x0F09) << "no tab expansion";
  EXPECT_EQ(cell_at(5, 3), 0x0F0B);

  window(11, 6, 20, 8);
  textattr(0x1E);
  // The form feed blanks with spaces in the current attribute and homes the cursor within the
  // window.
  cputs("zz\f");
  EXPECT_EQ(wherex(), 1);
  EXPECT_EQ(wherey(), 1);
  for (int y = 6; y <= 8; y++)
    for (int x = 11; x <= 20; x++) EXPECT_EQ(cell_at(x, y), 0x1E20) << x << "," << y;
  EXPECT_EQ(vram::row_text(1), "aXc") << "FF clears only the window";
}

TEST_F(Vidkit, WindowSetsCursorToItsCorner) {
  gotoxy(9, 9);
  // Window coordinates start at 1 in the window's corner, so the cursor's row 1 is screen row 5.
  window(1, 5, 80, 25);
  EXPECT_EQ(c_ti.win_top, 5);
  EXPECT_EQ(wherex(), 1);
  EXPECT_EQ(wherey(), 1);
  EXPECT_EQ(gfx::cursor_x(), 1);
  EXPECT_EQ(gfx::cursor_y(), 5);
  cputs("hi");
  EXPECT_EQ(vram::row_text(5), "hi");
}

TEST_F(Vidkit, RefusedWindowAndGotoxyChangeNothing) {
  // The size makes 17 and 9 the first column and row outside. The cursor at 4, 2 is screen column
  // 8, row 4, which each refused call must leave alone.
  window(5, 3, 20, 10);  // w = 16, h = 8
  gotoxy(4, 2);
  const struct {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"window right 81", [] { window(1, 1, 81, 25); }},
      {"window bottom 26", [] { window(1, 1, 80, 26); }},
      {"window left 0", [] { window(0, 1, 80, 25); }},
      {"window top 0", [] { window(1, 0, 80, 25); }},
      {"window left > right", [] { window(30, 1, 29, 25); }},
      {"window top > bottom", [] { window(1, 12, 80, 11); }},
      {"gotoxy x 0", [] { gotoxy(0, 1); }},
      {"gotoxy y 0", [] { gotoxy(1, 0); }},
      {"gotoxy x w+1", [] { gotoxy(17, 1); }},
      {"gotoxy y h+1", [] { gotoxy(1, 9); }},
  };
  const text_info before = c_ti;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.call();
    EXPECT_TRUE(same_record(c_ti, before));
    EXPECT_EQ(gfx::cursor_x(), 8);
    EXPECT_EQ(gfx::cursor_y(), 4);
  }
  gotoxy(16, 8);
  EXPECT_EQ(gfx::cursor_x(), 20) << "the last cell of the window is allowed";
  EXPECT_EQ(gfx::cursor_y(), 10);
}

TEST_F(Vidkit, ClreolLeavesCodeZeroAndClrscrSpaces) {
  window(3, 2, 12, 4);
  textattr(0x4F);
  // The window is ten columns wide, so the digits fill its first row exactly and the wrap puts the
  // letters on the second.
  cputs("0123456789");
  cputs("abcdefghij");
  // Window column 4 is screen column 6. The digit 2 in column 5 stays, and columns 6 to 12 are
  // cleared up to the window's edge.
  gotoxy(4, 1);
  clreol();
  EXPECT_EQ(wherex(), 4);
  EXPECT_EQ(cell_at(5, 2), 0x4F00 | '2');
  for (int x = 6; x <= 12; x++) EXPECT_EQ(cell_at(x, 2), 0x4F00) << x;
  EXPECT_EQ(cell_at(13, 2), 0x0F20) << "right of the window untouched";
  EXPECT_EQ(cell_at(3, 3), 0x4F00 | 'a');

  textattr(0x70);
  clrscr();
  for (int y = 2; y <= 4; y++)
    for (int x = 3; x <= 12; x++) EXPECT_EQ(cell_at(x, y), 0x7020) << x << "," << y;
  EXPECT_EQ(cell_at(2, 2), 0x0F20);
  EXPECT_EQ(cell_at(3, 5), 0x0F20);
}

TEST_F(Vidkit, ClreolOnBiosPathBringsVisibleCursorBack) {
  // Writing a cell through the BIOS moves the visible cursor, so clreol has to put it back after
  // reaching column 80.
  directvideo = 0;
  gotoxy(5, 3);
  clreol();
  EXPECT_EQ(gfx::cursor_x(), 5);
  EXPECT_EQ(gfx::cursor_y(), 3);
  EXPECT_EQ(cell_at(80, 3), 0x0F00);
}

// Window rows 3..10 of the screen hold "line 1".."line 8".
class VidkitScroll : public Vidkit {
 protected:
  // The base SetUp must come first, as it blanks the screen. The lines use 0x1E and the current
  // attribute is 0x2A, so a moved cell can be told from a blanked one.
  void SetUp() override {
    Vidkit::SetUp();
    label_row(2, "above");
    label_row(11, "below");
    for (int i = 1; i <= 8; i++) label_row(2 + i, "line " + std::to_string(i), 0x1E);
    window(1, 3, 80, 10);
    textattr(0x2A);
    // Column 6, row 4 of the window is screen column 6, row 6, the place expect_outside_untouched
    // looks for.
    gotoxy(6, 4);
  }
  // The rows just above and below the window must keep their text, and scrolling must move neither
  // the window's cursor nor the visible one.
  void expect_outside_untouched() {
    EXPECT_EQ(vram::row_text(2), "above");
    EXPECT_EQ(vram::row_text(11), "below");
    EXPECT_EQ(wherex(), 6);
    EXPECT_EQ(wherey(), 4);
    EXPECT_EQ(gfx::cursor_x(), 6);
    EXPECT_EQ(gfx::cursor_y(), 6);
  }
};

TEST_F(VidkitScroll, ZeroAndLargeCountsBlankWindowOnBothPaths) {
  for (const uint16_t path : {1, 0}) {
    // The window has 8 rows, so a count of 8 or more either way leaves no line, and 0 means blank
    // the whole window. INT32_MIN is included because its negation does not fit 32 bits.
    for (const int32_t count : {0, 8, -8, 9, -9, 1000, -1000, INT32_MAX, INT32_MIN}) {
      SCOPED_TRACE("directvideo " + std::to_string(path) + " count " + std::to_string(count));
      // Each round needs the labels again, since the one before blanked them. SetUp also returns
      // to the direct path, so the path is chosen after it.
      SetUp();
      directvideo = path;
      scrollwindow(count);
      for (int y = 3; y <= 10; y++)
        for (int x = 1; x <= 80; x++) ASSERT_EQ(cell_at(x, y), 0x2A00) << x << "," << y;
      expect_outside_untouched();
    }
  }
}

TEST_F(VidkitScroll, DownOneMovesLinesIntact) {
  scrollwindow(-1);
  for (int x = 1; x <= 80; x++) ASSERT_EQ(cell_at(x, 3), 0x2A00) << x;
  for (int i = 1; i <= 7; i++) {
    EXPECT_EQ(vram::row_text(3 + i), "line " + std::to_string(i));
    EXPECT_EQ(vram::attribute_at(1, 3 + i), 0x1E);
  }
  expect_outside_untouched();
}

TEST_F(VidkitScroll, UpMovesLinesAndBlanksBottom) {
  for (const uint16_t path : {1, 0}) {
    SCOPED_TRACE("directvideo " + std::to_string(path));
    SetUp();
    directvideo = path;
    scrollwindow(3);
    for (int i = 1; i <= 5; i++) EXPECT_EQ(vram::row_text(2 + i), "line " + std::to_string(i + 3));
    for (int y = 8; y <= 10; y++) EXPECT_EQ(cell_at(80, y), 0x2A00);
    expect_outside_untouched();
  }
}

TEST_F(Vidkit, BiosClrscrInTallWindowMovesUpFifty) {
  start(60);
  for (int y = 1; y <= 60; y++) label_row(y, "row " + std::to_string(y));
  textattr(0x1F);
  directvideo = 0;
  // On the BIOS path clearing is a scroll by 50, less than this window's 60 rows: rows 51 to 60
  // end up on rows 1 to 10, and the 50 rows below are blank with code 0, not with spaces.
  clrscr();
  for (int y = 1; y <= 10; y++) EXPECT_EQ(vram::row_text(y), "row " + std::to_string(y + 50));
  for (int y = 11; y <= 60; y++) {
    ASSERT_EQ(cell_at(1, y), 0x1F00) << y;
    ASSERT_EQ(cell_at(80, y), 0x1F00) << y;
  }
  EXPECT_EQ(wherex(), 1);
  EXPECT_EQ(wherey(), 1);
}

// The same output on either path leaves the same cells; only the direct
// path leaves the BIOS alone.
TEST_F(Vidkit, BothPathsGiveSameCells) {
  // Takes in the operations where the paths could part: clreol, formatted output that scrolls, a
  // wrap over three rows of a 58-column window (130 is 58 + 58 + 14), scrolling down, a move of
  // text, and line feeds on the window's bottom row.
  auto run = [] {
    textattr(0x1E);
    clreol();
    cputs("Banner\r\n");
    textattr(0x0B);
    for (int i = 0; i < 30; i++) cprintf("line %d: \xFE\xFA\x10 %s\r\n", i, i % 3 ? "x" : "yy");
    window(3, 5, 60, 20);
    textattr(0x03);
    cputs(std::string(130, 'w').c_str());
    cputs("\rback\bX\n");
    scrollwindow(-2);
    movetext(3, 5, 20, 9, 10, 7);
    gotoxy(2, 16);
    cputs("bottom line feed\n\n");
    gotoxy(5, 2);
    clreol();
  };
  start();
  run();
  const std::vector<uint16_t> direct = all_cells();
  const text_info direct_record = c_ti;

  start();
  directvideo = 0;
  const uint32_t calls = bios::calls();
  run();
  // Shows that the second run really took the BIOS path; otherwise equal cells would prove
  // nothing.
  EXPECT_GT(bios::calls(), calls);
  EXPECT_EQ(all_cells(), direct);
  EXPECT_TRUE(same_record(c_ti, direct_record));

  start();
  // The count is taken after start, so that calls made in setting up the mode do not enter the
  // comparison.
  const uint32_t direct_calls = bios::calls();
  run();
  EXPECT_EQ(bios::calls(), direct_calls);
}

TEST_F(Vidkit, MovetextOverlappingReadsSourceFirst) {
  // Each destination shares cells with the source, so a copy in the wrong order would read cells
  // it has already overwritten.
  const struct {
    const char* name;
    uint8_t dleft, dtop;
  } cases[] = {{"right", 3, 2}, {"left", 1, 2}, {"down", 2, 3}, {"up", 2, 1}, {"down right", 3, 3}};
  for (const uint16_t path : {1, 0}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " directvideo " + std::to_string(path));
      start();
      // Source: columns 2..5, rows 2..4, every cell different.
      for (int y = 2; y <= 4; y++)
        for (int x = 2; x <= 5; x++)
          vram::store(vram::colour_base, (y - 1) * 80 + x - 1, static_cast<uint16_t>(y * 16 + x));
      // The expected values come from this copy, since the move changes part of the source on the
      // screen.
      const std::vector<uint16_t> before = all_cells();
      directvideo = path;
      movetext(2, 2, 5, 4, c.dleft, c.dtop);
      for (int y = 2; y <= 4; y++)
        for (int x = 2; x <= 5; x++)
          EXPECT_EQ(cell_at(c.dleft + x - 2, c.dtop + y - 2), before[(y - 1) * 80 + x - 1]);
    }
  }
}

// Whole rows move at once on the direct path; the cells must be those the
// BIOS path leaves, cell by cell, also where the rows overlap or run off
// the screen.
TEST_F(Vidkit, WholeRowMovesGiveSameCellsOnBothPaths) {
  // The cases move up, move down, and move rows 5 and 6 onto themselves. Rows 20 to 25 sent to 22
  // would reach row 27, two rows past the screen, and 1 to 25 sent to 3 runs over in the same way.
  const struct {
    uint8_t top, bottom, dtop;
  } cases[] = {{2, 10, 1}, {1, 9, 2}, {5, 6, 5}, {20, 25, 22}, {1, 25, 3}, {3, 25, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.top) + ".." + std::to_string(c.bottom) + " to " +
                 std::to_string(c.dtop));
    std::vector<uint16_t> result[2];
    for (const uint16_t path : {1, 0}) {
      start();
      // A factor of 97 is larger than the 80 columns, so no two cells hold the same value.
      for (int y = 1; y <= 25; y++)
        for (int x = 1; x <= 80; x++)
          vram::store(vram::colour_base, (y - 1) * 80 + x - 1, static_cast<uint16_t>(y * 97 + x));
      directvideo = path;
      movetext(1, c.top, 80, c.bottom, 1, c.dtop);
      // The path doubles as the index: 1 holds the direct result, 0 the one from the BIOS.
      result[path] = all_cells();
    }
    EXPECT_EQ(result[1], result[0]);
  }
}

TEST_F(Vidkit, CellsAreAddressedEightyPerRow) {
  EXPECT_EQ(voffset(1, 1), 0);
  EXPECT_EQ(voffset(80, 1), 79);
  EXPECT_EQ(voffset(1, 2), 80);
  // The offset counts cells, not bytes: 24 * 80 + 79 = 1999.
  EXPECT_EQ(voffset(80, 25), 1999);
  vputchar(7, 3, 0x4E41);
  EXPECT_EQ(cell_at(7, 3), 0x4E41);
  EXPECT_EQ(vgetchar(7, 3), 0x4E41);
  directvideo = 0;
  EXPECT_EQ(vgetchar(7, 3), 0x4E41);
  // 0x9F42 is above the largest int16_t; the cast keeps its bits, and the check sees that the high
  // one survives the trip.
  vputchar(8, 3, static_cast<int16_t>(0x9F42));
  EXPECT_EQ(cell_at(8, 3), 0x9F42);
  EXPECT_EQ(gfx::cursor_x(), 8) << "the BIOS cursor stays on the cell";
  EXPECT_EQ(gfx::cursor_y(), 3);
}

TEST_F(Vidkit, CputsMovesVisibleCursorOnceAtEnd) {
  gotoxy(1, 1);
  cputchar('a');
  EXPECT_EQ(gfx::cursor_x(), 1) << "cputchar on the direct path leaves the visible cursor";
  // cputs brings the visible cursor up to date, counting the earlier a as well: three characters
  // lead to column 4.
  cputs("bc");
  EXPECT_EQ(gfx::cursor_x(), 4);
}

TEST_F(Vidkit, WscrollOtherValuesKeepCursorInWindow) {
  // Zero and negative values hold the cursor on the bottom row without scrolling, so "one" stays
  // on top. Any positive value tried scrolls by one row; 5 does not mean five.
  const struct {
    int16_t value;
    uint8_t row_after;  // the line feed from the window's bottom row
    const char* top;    // top row of the window afterwards
  } cases[] = {{0, 3, "one"}, {-4, 3, "one"}, {1, 3, "two"}, {5, 3, "two"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    start();
    _wscroll = 1;
    window(1, 1, 80, 3);
    cputs("one\r\ntwo\r\nthree");
    // The value under test is set after the three rows are filled, so that the case begins from
    // the same window each time.
    _wscroll = c.value;
    cputs("\n");
    EXPECT_EQ(wherey(), c.row_after);
    EXPECT_EQ(vram::row_text(1), c.top);
    // 200 characters in 80 columns wrap more than once, which tries the edge by wrapping as well
    // as by line feed.
    cputs(std::string(200, 'z').c_str());
    EXPECT_LE(wherey(), 3);
    EXPECT_EQ(vram::row_text(4), "") << "nothing below the window";
  }
}

TEST_F(Vidkit, CprintfFormats) {
  cprintf("%lu files, %s %c%02d", 42ul, "ok", '#', 7);
  EXPECT_EQ(vram::row_text(1), "42 files, ok #07");
}

TEST_F(Vidkit, CprintfWithLowStackWritesFormatUnchanged) {
  // One byte below 4096, the smallest pretended stack with which the next test still gets its text
  // formatted.
  pc::pretend_stackavail(4095);
  cprintf("%lu stays %lu", 1ul, 2ul);
  EXPECT_EQ(vram::row_text(1), "No memory to format %lu stays %lu");
  // The notice takes 20 columns and the raw format 13, so the cursor stands in column 34.
  EXPECT_EQ(wherex(), 34);
}

// The text fits into the free stack less 2048, rounded up to 4, and into a
// 4 KiB buffer, each with its NUL; the cursor tells how much was written.
TEST_F(Vidkit, CprintfCutsTextToBuffer) {
  // With 4096 bytes the buffer is 2048 and holds 2047 characters, which puts the cursor in column
  // 48. One byte more of stack gives 2052 and 2051 characters, column 52, so the rounding shows in
  // the column.
  const struct {
    std::size_t stack;
    std::size_t length;
    std::size_t written;
  } cases[] = {
      {4096, 3000, 2047},                   // 2048 bytes
      {4097, 3000, 2051},                   // 2049 rounded up to 2052
      {6144, 3000, 3000}, {0, 3000, 3000},  // the real stack
      {0, 5000, 4095},                      // the fixed buffer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.stack) + " " + std::to_string(c.length));
    start();
    pc::pretend_stackavail(c.stack);
    _wscroll = 0;  // everything lands on one row: the cursor column counts modulo 80
    cprintf("%s", std::string(c.length, 'x').c_str());
    EXPECT_EQ(wherex(), c.written % 80 + 1);
    EXPECT_EQ(wherey(), 1);
  }
}

// The stack left below a frame of 8 KiB. Not inlined: clang at -O2 would
// otherwise give the caller one frame holding the pad from its start; and
// the pad is used after the call, so that the call is no tail call made
// once the frame is gone.
[[gnu::noinline]] std::size_t stackavail_below_pad() {
  // volatile keeps the compiler from dropping the pad, which has no other use than to take up
  // stack.
  volatile char pad[8192];
  pad[0] = 1;
  const std::size_t left = pc::stackavail();
  pad[8191] = pad[0];
  return left;
}

TEST(Stack, MeasuresRealStack) {
  pc::pretend_stackavail(0);
  const std::size_t outer = pc::stackavail();
  EXPECT_GT(outer, 64u * 1024);
  // The call from the deeper frame must report less room, which a fixed answer would not.
  EXPECT_LT(stackavail_below_pad(), outer);
}

}  // namespace
