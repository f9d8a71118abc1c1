// What the user sees: the terminal renderer's bytes and the transcript.
#include "platform/screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

#include "console/vidkit.h"
#include "platform/cp437.h"
#include "platform/video.h"

namespace {

class Screen : public ::testing::Test {
 protected:
  void attach(screen::mode m, uint8_t rows = 25, bool colour = true) {
    out.clear();
    screen::attach(
        m, rows, [this](std::string_view bytes) { out += bytes; }, colour);
    directvideo = 1;
    textmode(TEXTMODE_KEEP);
  }
  // What the next refresh sends, after everything before it has been sent.
  void sync() {
    screen::finish();
    out.clear();
  }
  void TearDown() override {
    screen::quiet(false);
    screen::attach(screen::mode::transcript, 25, [](std::string_view) {});
    directvideo = 0;
  }
  std::string out;
};

TEST_F(Screen, FirstRefreshClearsTerminal) {
  attach(screen::mode::terminal, 3);
  EXPECT_EQ(out, "\x1b[H\x1b[2J") << "blank memory needs nothing more; the cursor is home";
}

TEST_F(Screen, SendsOnlyChangedCells) {
  attach(screen::mode::terminal, 3);
  sync();
  vputchar(5, 2, 0x1E00 | 'A');
  vputchar(6, 2, 0x1E00 | 'B');
  vputchar(1, 3, 0x07FE);
  vputchar(2, 3, 0x0700);  // code 0 on black: what the cleared terminal shows already
  vputchar(3, 3, 0x1700);  // code 0 on blue: a blank with a background
  screen::finish();
  EXPECT_EQ(out,
            "\x1b[2;5H\x1b[93;44mAB"
            "\x1b[3;1H\x1b[37;40m\u25A0 "  // the unchanged blank is cheaper than a move
            "\x1b[30;44m "
            "\x1b[1;1H\x1b[0m");
  sync();
  EXPECT_EQ(out, "") << "nothing changed, nothing sent";
}

TEST_F(Screen, BridgesOnlyShortGapsInSameColours) {
  attach(screen::mode::terminal, 2);
  vputchar(2, 1, 0x0C78);  // an unchanged cell in other colours
  sync();
  vputchar(1, 1, 0x0741);
  vputchar(3, 1, 0x0742);
  vputchar(5, 1, 0x0743);   // the blank between is written again
  vputchar(14, 1, 0x0744);  // too far: a move
  screen::finish();
  EXPECT_EQ(out, "\x1b[37;40mA\x1b[1;3HB C\x1b[1;14HD\x1b[1;1H\x1b[0m");
}

TEST_F(Screen, AttributeChangeAloneIsSent) {
  attach(screen::mode::terminal, 2);
  vputchar(1, 1, 0x0741);
  gotoxy(2, 1);
  sync();
  vputchar(1, 1, 0x0C41);
  vputchar(2, 1, 0x8C42);  // blink is not shown
  screen::finish();
  EXPECT_EQ(out, "\x1b[1;1H\x1b[91;40mAB\x1b[1;2H\x1b[0m");
}

TEST_F(Screen, LastColumnIsFollowedByExplicitMove) {
  attach(screen::mode::terminal, 2);
  sync();
  vputchar(80, 1, 0x0741);
  vputchar(1, 2, 0x0742);
  screen::finish();
  EXPECT_EQ(out, "\x1b[1;80H\x1b[37;40mA\x1b[2;1HB\x1b[1;1H\x1b[0m");
}

TEST_F(Screen, PcColoursMapToAnsi) {
  const struct {
    uint8_t attr;
    const char* sgr;
  } cases[] = {
      {0x07, "\x1b[37;40m"}, {0x1E, "\x1b[93;44m"}, {0x0B, "\x1b[96;40m"}, {0x03, "\x1b[36;40m"},
      {0x08, "\x1b[90;40m"}, {0x01, "\x1b[34;40m"}, {0x04, "\x1b[31;40m"}, {0x06, "\x1b[33;40m"},
      {0x05, "\x1b[35;40m"}, {0x40, "\x1b[30;41m"}, {0x60, "\x1b[30;43m"}, {0x8F, "\x1b[97;40m"},
      {0xF0, "\x1b[30;47m"},
  };
  for (const auto& c : cases) EXPECT_EQ(screen::ansi_colour(c.attr), c.sgr) << int{c.attr};
}

TEST_F(Screen, NoColorSendsNoColours) {
  attach(screen::mode::terminal, 3, false);
  textattr(0x1E);
  clreol();
  cputs("Banner \xFE\r\n");
  textattr(0x4F);
  cputs("two");
  screen::finish();
  EXPECT_FALSE(std::regex_search(out, std::regex("\x1b\\[[0-9;]*m"))) << out;
  EXPECT_NE(out.find("Banner \u25A0"), std::string::npos);
  EXPECT_NE(out.find("two"), std::string::npos);
  sync();
  vputchar(1, 2, 0x1774);  // the same 't' in other colours
  screen::finish();
  EXPECT_EQ(out, "");
}

TEST_F(Screen, TranscriptDropsOverwrittenProgressLine) {
  attach(screen::mode::transcript);
  cputs("\xFE Start\r\n");
  cputs("\x10 Reading 1\r");
  cputs("\x10 Reading 2\r");
  cputs("\xFE Read all packets fine\r\n");
  cputs("\x10 Allocating 3250 indexes \r");
  cputs(
      "\xFA"
      "Index ready, 3240 entries\r\n");
  cputs("\x10 Scanning\r");
  gotoxy(1, wherey());
  clreol();
  cputs("Done  ");
  screen::finish();
  EXPECT_EQ(out,
            "\u25A0 Start\n"
            "\u25A0 Read all packets fine\n"
            "\u00B7Index ready, 3240 entries\n"
            "Done\n");
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

TEST_F(Screen, TranscriptWritesRowsLeftByWrapAndScroll) {
  attach(screen::mode::transcript, 2);
  cputs(std::string(85, 'a').c_str());
  cputs("\r\nb\r\nc\r\n");
  screen::finish();
  EXPECT_EQ(out, std::string(85, 'a') + "\nb\nc\n");
  EXPECT_EQ(vram::row_text(1), "c") << "the screen scrolled";
}

// The transcript writes a line whole however many rows of the screen it
// wrapped over, scrolling included, and no more than the line: a line of
// exactly 80 columns is followed by no empty line, a blank where a row
// wrapped stays in it, and a line still open at the end is written whole.
TEST_F(Screen, TranscriptWritesEachLineWhole) {
  const std::string wide(80, 'w');
  const std::string blank_at_wrap = std::string(79, 'x') + " " + "y";
  const std::string fault = "* " + std::string(198, 'f');  // three rows
  const struct {
    const char* name;
    std::string typed;
    std::string written;
  } cases[] = {
      {"long", fault + "\r\nnext\r\n", fault + "\nnext\n"},
      {"exactly 80", wide + "\r\nnext\r\n", wide + "\nnext\n"},
      {"blank where it wraps", blank_at_wrap + "\r\n", blank_at_wrap + "\n"},
      {"blanks before the end", wide + "   \r\n", wide + "\n"},
      {"open at the end", "a\r\n" + fault, "a\n" + fault + "\n"},
      // A carriage return goes back to the start of the row it is on.
      {"return after a wrap", std::string(90, 'p') + "\rq\r\n",
       std::string(80, 'p') + "q" + std::string(9, 'p') + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    attach(screen::mode::transcript, 2);
    cputs(c.typed.c_str());
    screen::finish();
    EXPECT_EQ(out, c.written);
  }
}

// Under quiet only a fault line reaches the transcript, whole, however many
// rows it wraps over; a row that merely follows a shown one is not shown.
TEST_F(Screen, QuietTranscriptShowsOnlyFaultLines) {
  screen::quiet(true);
  attach(screen::mode::transcript, 3);
  const std::string fault = "* " + std::string(83, 'f');  // wraps onto a second row
  cputs("vidkit init'd\r\n\xFE Start\r\n");
  cputs("Processing X.PKT.. \r\n");
  cputs((fault + "\r\n").c_str());
  cputs("Continuing.\r\n");
  cputs("\x10 Reading 1\r");
  cputs("* Write failed\r\n");
  cputs(" * indented\r\nlast *");
  screen::finish();
  screen::quiet(false);
  EXPECT_EQ(out, fault + "\n* Write failed\n");
}

TEST_F(Screen, BellRingsOnceOnTerminalOnly) {
  attach(screen::mode::terminal, 2);
  sync();
  cputs("\a");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\a'), 1);
  attach(screen::mode::transcript, 2);
  cputs("x\a\r\n");
  EXPECT_EQ(out, "x\n");
}

TEST_F(Screen, CursorShapeReachesTerminal) {
  const struct {
    int16_t shape;
    const char* sent;
  } cases[] = {
      {0x2000, "\x1b[?25l"},                        // no cursor
      {0x0706, "\x1b[?25l"},                        // start below end: no cursor either
      {0x0607, "\x1b[4 q"},                         // underline
      {0x0D0E, "\x1b[4 q"},  {0x0007, "\x1b[2 q"},  // block
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    attach(screen::mode::terminal, 2);
    sync();
    gfx::_settextcursor(c.shape);
    screen::finish();
    EXPECT_EQ(out, std::string(c.sent) + "\x1b[?25h\x1b[0 q");
  }
  attach(screen::mode::terminal, 2);
  sync();
  gfx::_settextcursor(0x2000);
  gfx::_settextcursor(0x0607);
  screen::finish();
  EXPECT_EQ(out, "\x1b[?25l\x1b[?25h\x1b[4 q\x1b[?25h\x1b[0 q") << "hidden, then shown again";

  attach(screen::mode::transcript, 2);
  gfx::_settextcursor(0x2000);
  screen::finish();
  EXPECT_EQ(out, "");
}

TEST_F(Screen, AttachStartsAfresh) {
  attach(screen::mode::terminal, 4);
  cputs("old");
  window(2, 2, 10, 3);
  gfx::_settextcursor(0x2000);
  attach(screen::mode::terminal, 2);
  EXPECT_EQ(vram::rows(), 2);
  EXPECT_EQ(vram::row_text(1), "");
  EXPECT_EQ(gfx::cursor_x(), 1);
  EXPECT_EQ(gfx::cursor_y(), 1);
  EXPECT_EQ(c_ti.win_bottom, 2);
  EXPECT_EQ(out, "\x1b[H\x1b[2J");
}

TEST(ScreenOutput, FitsWhereItRuns) {
  using screen::mode;
  const struct {
    bool terminal;
    const char* term;  // null: TERM unset
    int columns, rows;
    mode kind;
    int screen_rows;
  } cases[] = {
      {false, "xterm", 0, 0, mode::transcript, 25},     // pipe, log file
      {false, nullptr, 0, 0, mode::transcript, 25},     // cron
      {false, "xterm", 120, 50, mode::transcript, 25},  // a size without a terminal counts not
      {true, "xterm", 80, 25, mode::terminal, 25},
      {true, "xterm-256color", 120, 50, mode::terminal, 50},  // every row for the window
      {true, "linux", 80, 255, mode::terminal, 255},
      {true, "xterm", 300, 400, mode::terminal, 255},  // as many rows as video memory takes
      {true, "xterm", 79, 25, mode::transcript, 25},   // line ends would be cut
      {true, "xterm", 60, 20, mode::transcript, 25},
      {true, "xterm", 80, 24, mode::terminal, 24},  // the usual terminal: a smaller window
      {true, "xterm", 80, 23, mode::transcript, 25},
      {true, "xterm", 80, 10, mode::transcript, 25},  // no room left for the window
      {true, "xterm", 0, 0, mode::transcript, 25},    // size unknown
      {true, "xterm", 80, 0, mode::transcript, 25},
      {true, nullptr, 80, 25, mode::transcript, 25},  // nothing says it takes escapes
      {true, "", 80, 25, mode::transcript, 25},
      {true, "dumb", 80, 25, mode::transcript, 25},  // no cursor addressing
      {true, "dumb", 120, 50, mode::transcript, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.terminal << ' ' << (c.term ? c.term : "(unset)") << ' '
                                    << c.columns << 'x' << c.rows);
    const screen::output o = screen::choose_output(c.terminal, c.term, c.columns, c.rows);
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(o.rows, c.screen_rows);
  }
}

TEST(Cp437, GlyphsOfPcCodes) {
  EXPECT_EQ(cp437::to_utf8(std::string("\x01\x10\xC4\xFA\xFE\x7F", 6)),
            "\u263A\u25BA\u2500\u00B7\u25A0\u2302");
  EXPECT_EQ(cp437::to_utf8(std::string("\0A\xFF", 3)), " A\u00A0");
  EXPECT_EQ(cp437::to_unicode(0x80), U'\u00C7');
  EXPECT_EQ(cp437::to_unicode(0xE1), U'\u00DF');
}

}  // namespace
