#include "console/vidkit.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "platform/screen.h"
#include "platform/stack.h"
#include "platform/video.h"

text_info c_ti;            // all zero until textmode; see the record's fields
uint16_t directvideo = 0;  // the run sets 1 right after vidkit_init
uint32_t ourscreen = 0;    // set by textmode from the adapter kind
int16_t _wscroll = 1;      // the program never changes it

namespace {
constexpr std::size_t format_buffer_size = 4096;  // longer formatted text is cut
constexpr std::size_t stack_needed = 4096;        // less free stack: no formatting
constexpr std::size_t stack_reserve = 2048;       // kept free below the buffer

int width() { return c_ti.win_right - c_ti.win_left + 1; }
int height() { return c_ti.win_bottom - c_ti.win_top + 1; }

// A cell in the current attribute.
int16_t cell_of(uint8_t ch) { return static_cast<int16_t>(c_ti.attr << 8 | ch); }

// Absolute screen position of the cursor.
uint8_t cursor_column() { return static_cast<uint8_t>(c_ti.win_left + c_ti.cur_x - 1); }
uint8_t cursor_row() { return static_cast<uint8_t>(c_ti.win_top + c_ti.cur_y - 1); }

// _wscroll 1 steps one row down and scrolls the window at its bottom row; 0
// does nothing. Other values have no meaning of their own: a positive one is
// taken as 1 and a negative one as 0, so the cursor never leaves the window.
// `wrapped`: the row was full, and its line goes on in the next.
void line_feed(bool wrapped = false) {
  if (_wscroll <= 0) return;
  screen::row_done(cursor_row(), wrapped);
  if (c_ti.cur_y >= height()) {
    scrollwindow(1);
  } else {
    c_ti.cur_y++;
  }
}

void no_memory_to_format(const char* format) {
  cputs("No memory to format ");
  cputs(format);
}

// Out of line, so that the buffer occupies the stack only while formatting.
__attribute__((noinline, format(printf, 2, 0))) void format_and_put(std::size_t limit,
                                                                    const char* format,
                                                                    va_list args) {
  char text[format_buffer_size];
  std::vsnprintf(text, std::min(limit, sizeof text), format, args);
  cputs(text);
}
}  // namespace

void textmode(int16_t mode) {
  screen::start();
  if (mode != TEXTMODE_KEEP) {
    if (gfx::_setvideomode(mode == TEXTMODE_MAXROWS ? 3 : mode) == 0) gfx::_setvideomode(-1);
    if (mode == TEXTMODE_MAXROWS) gfx::_settextrows(-1);
  }
  gfx::videoconfig config{};
  gfx::_getvideoconfig(&config);
  c_ti.win_left = 1;
  c_ti.win_top = 1;
  c_ti.win_right = c_ti.scr_cols = static_cast<uint8_t>(config.numtextcols);
  c_ti.win_bottom = c_ti.scr_rows = static_cast<uint8_t>(config.numtextrows);
  // The adapter decides where its text memory lies, not the mode.
  ourscreen = config.adapter == 1 || config.adapter == 3 ? vram::mono_base : vram::colour_base;
  gotoxy(1, 1);
  textattr(15);
}

void vidkit_init() {
  textmode(TEXTMODE_KEEP);
  cprintf("vidkit init'd\r\n");
}

// A rectangle off the screen, or turned inside out, is refused: either would
// break the window's bounds that every other operation relies on.
void window(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom) {
  if (left < 1 || top < 1 || right > c_ti.scr_cols || bottom > c_ti.scr_rows) return;
  if (left > right || top > bottom) return;
  c_ti.win_left = left;
  c_ti.win_top = top;
  c_ti.win_right = right;
  c_ti.win_bottom = bottom;
  gotoxy(1, 1);
}

void gotoxy(uint8_t x, uint8_t y) {
  if (x < 1 || x > width() || y < 1 || y > height()) return;
  gfx::_settextwindow(c_ti.win_top, c_ti.win_left, c_ti.win_bottom, c_ti.win_right);
  gfx::_settextposition(y, x);
  c_ti.cur_x = x;
  c_ti.cur_y = y;
}

uint8_t wherex() { return c_ti.cur_x; }
uint8_t wherey() { return c_ti.cur_y; }

void clrscr() {
  if (directvideo != 0) {
    for (int y = c_ti.win_top; y <= c_ti.win_bottom; y++)
      for (int x = c_ti.win_left; x <= c_ti.win_right; x++)
        vputchar(static_cast<uint8_t>(x), static_cast<uint8_t>(y), cell_of(' '));
  } else {
    scrollwindow(50);
  }
  gotoxy(1, 1);
}

void clreol() {
  const uint8_t y = cursor_row();
  for (int x = cursor_column(); x <= c_ti.win_right; x++)
    vputchar(static_cast<uint8_t>(x), y, cell_of(0));
  if (directvideo == 0) gotoxy(c_ti.cur_x, c_ti.cur_y);
}

void textattr(uint8_t attribute) {
  c_ti.attr = attribute;
  gfx::_settextcolor(attribute);
}

void cputchar(uint8_t ch) {
  switch (ch) {
    case 0:
      return;
    case 7:
      bell();
      return;
    case 8:
      if (c_ti.cur_x > 1) c_ti.cur_x--;
      return;
    case 10:
      line_feed();
      return;
    case 12:
      clrscr();
      return;
    case 13:
      c_ti.cur_x = 1;
      return;
    default:
      break;
  }
  vputchar(cursor_column(), cursor_row(), cell_of(ch));
  if (c_ti.cur_x < width()) {
    c_ti.cur_x++;
  } else {
    c_ti.cur_x = 1;
    line_feed(true);
  }
}

void cputs(const char* s) {
  for (const char* p = s; *p != '\0'; p++) cputchar(static_cast<uint8_t>(*p));
  gotoxy(c_ti.cur_x, c_ti.cur_y);
}

// The text is formatted on the stack, never the heap, into at most the free
// stack less a reserve (rounded up to whole 4-byte words) and at most the
// fixed buffer; text beyond that is cut.
void cprintf(const char* format, ...) {
  const std::size_t available = pc::stackavail();
  if (available < stack_needed) {
    no_memory_to_format(format);
    return;
  }
  const std::size_t limit = (available - stack_reserve + 3) & ~std::size_t{3};
  va_list args;
  va_start(args, format);
  format_and_put(limit, format, args);
  va_end(args);
}

void scrollwindow(int32_t count) {
  const int h = height();
  const uint8_t saved_x = c_ti.cur_x;
  const uint8_t saved_y = c_ti.cur_y;
  int n = count > h ? h : count < -h ? -h : static_cast<int>(count);
  if (n == 0) n = h;
  const uint8_t left = c_ti.win_left;
  const uint8_t top = c_ti.win_top;
  const uint8_t right = c_ti.win_right;
  const uint8_t bottom = c_ti.win_bottom;
  if (directvideo == 0) {
    gfx::_scrolltextwindow(static_cast<int16_t>(n));
  } else if (n > 0 && n < h) {
    movetext(left, static_cast<uint8_t>(top + n), right, bottom, left, top);
  } else if (n < 0 && -n < h) {
    movetext(left, top, right, static_cast<uint8_t>(bottom + n), left,
             static_cast<uint8_t>(top - n));
  }
  const int first = n > 0 ? h - n + 1 : 1;
  const int last = n > 0 ? h : -n;
  for (int row = first; row <= last; row++) {
    gotoxy(1, static_cast<uint8_t>(row));
    clreol();
  }
  gotoxy(saved_x, saved_y);
}

// Rows, and within a row columns, are copied in the order that reads every
// source cell before a write can reach it.
void movetext(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, uint8_t dleft,
              uint8_t dtop) {
  const int dx = dleft - left;
  const int dy = dtop - top;
  if (directvideo != 0 && dx == 0 && left == 1 && right == 80 && top <= bottom) {
    // Whole rows of video memory (a line feed scrolling a full-width
    // window): one move instead of a load and a store per cell.
    vram::move_cells(ourscreen, voffset(1, top), voffset(1, dtop), (bottom - top + 1) * 80);
    return;
  }
  auto copy = [&](int x, int y) {
    const int16_t cell = vgetchar(static_cast<uint8_t>(x), static_cast<uint8_t>(y));
    vputchar(static_cast<uint8_t>(x + dx), static_cast<uint8_t>(y + dy), cell);
  };
  auto copy_row = [&](int y) {
    if (dy == 0 && dx > 0) {
      for (int x = right; x >= left; x--) copy(x, y);
    } else {
      for (int x = left; x <= right; x++) copy(x, y);
    }
  };
  if (dy > 0) {
    for (int y = bottom; y >= top; y--) copy_row(y);
  } else {
    for (int y = top; y <= bottom; y++) copy_row(y);
  }
  if (directvideo == 0) gotoxy(c_ti.cur_x, c_ti.cur_y);
}

void vputchar(uint8_t x, uint8_t y, int16_t cell) {
  const auto value = static_cast<uint16_t>(cell);
  if (directvideo != 0) {
    vram::store(ourscreen, voffset(x, y), value);
  } else {
    bios::set_cursor(static_cast<uint8_t>(y - 1), static_cast<uint8_t>(x - 1));
    bios::write_cell(static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8));
  }
}

int16_t vgetchar(uint8_t x, uint8_t y) {
  if (directvideo != 0) return static_cast<int16_t>(vram::load(ourscreen, voffset(x, y)));
  bios::set_cursor(static_cast<uint8_t>(y - 1), static_cast<uint8_t>(x - 1));
  return static_cast<int16_t>(bios::read_cell());
}

int16_t voffset(uint8_t x, uint8_t y) { return static_cast<int16_t>((y - 1) * 80 + (x - 1)); }

void bell() {
  speaker::sound(440);
  speaker::delay(50);
  speaker::sound(220);
  speaker::delay(50);
  speaker::sound(110);
  speaker::delay(50);
  speaker::nosound();
}
