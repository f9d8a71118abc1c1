// The console operations the program itself does not call: line insertion
// and deletion, rectangle and record save and restore, colour helpers, the
// cursor shape and single characters with the cursor following.
#include <algorithm>

#include "console/vidkit.h"
#include "platform/video.h"

namespace {
// Scrolls the part of the window from the cursor row down by `count` lines
// and puts window, cursor and attribute back.
void scroll_below_cursor(int32_t count) {
  text_info saved;
  gettextinfo(&saved);
  window(c_ti.win_left, static_cast<uint8_t>(c_ti.win_top + c_ti.cur_y - 1), c_ti.win_right,
         c_ti.win_bottom);
  scrollwindow(count);
  settextinfo(&saved);
}
}  // namespace

void insline() { scroll_below_cursor(-1); }
void delline() { scroll_below_cursor(1); }

void gettextinfo(text_info* record) { *record = c_ti; }

// A record that would put output off the screen is clamped rather than
// refused, so that a slightly wrong record still gives a usable window: the
// screen size to the adapter's, the window onto that screen, the cursor
// into the window. A record from gettextinfo passes unchanged.
void settextinfo(const text_info* record) {
  c_ti = *record;
  gfx::videoconfig config{};
  gfx::_getvideoconfig(&config);
  const int cols = std::max<int>(config.numtextcols, 1);
  const int rows = std::max<int>(config.numtextrows, 1);
  c_ti.scr_cols = static_cast<uint8_t>(std::clamp<int>(c_ti.scr_cols, 1, cols));
  c_ti.scr_rows = static_cast<uint8_t>(std::clamp<int>(c_ti.scr_rows, 1, rows));
  c_ti.win_left = static_cast<uint8_t>(std::clamp<int>(c_ti.win_left, 1, c_ti.scr_cols));
  c_ti.win_top = static_cast<uint8_t>(std::clamp<int>(c_ti.win_top, 1, c_ti.scr_rows));
  c_ti.win_right =
      static_cast<uint8_t>(std::clamp<int>(c_ti.win_right, c_ti.win_left, c_ti.scr_cols));
  c_ti.win_bottom =
      static_cast<uint8_t>(std::clamp<int>(c_ti.win_bottom, c_ti.win_top, c_ti.scr_rows));
  c_ti.cur_x =
      static_cast<uint8_t>(std::clamp<int>(c_ti.cur_x, 1, c_ti.win_right - c_ti.win_left + 1));
  c_ti.cur_y =
      static_cast<uint8_t>(std::clamp<int>(c_ti.cur_y, 1, c_ti.win_bottom - c_ti.win_top + 1));
  gotoxy(c_ti.cur_x, c_ti.cur_y);
  textattr(c_ti.attr);
}

void gettext(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, int16_t* cells) {
  for (int y = top; y <= bottom; y++)
    for (int x = left; x <= right; x++)
      *cells++ = vgetchar(static_cast<uint8_t>(x), static_cast<uint8_t>(y));
  if (directvideo == 0) gotoxy(c_ti.cur_x, c_ti.cur_y);
}

void puttext(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, const int16_t* cells) {
  for (int y = top; y <= bottom; y++)
    for (int x = left; x <= right; x++)
      vputchar(static_cast<uint8_t>(x), static_cast<uint8_t>(y), *cells++);
  if (directvideo == 0) gotoxy(c_ti.cur_x, c_ti.cur_y);
}

int32_t imagesize(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom) {
  return (right - left + 1) * (bottom - top + 1) * 2;
}

// The colour helpers work in 8 bits and do not mask their argument: a
// foreground above 15 carries into the background, a background above 7
// sets the blink bit.
void textcolor(uint8_t colour) {
  c_ti.attr = static_cast<uint8_t>((c_ti.attr & 0xF0) + colour);
  gfx::_settextcolor(colour);
}

void textbackground(uint8_t colour) {
  c_ti.attr = static_cast<uint8_t>((c_ti.attr & 0x0F) + colour * 16);
  gfx::_settextcolor(colour);
}

void lowvideo(uint8_t value) {
  c_ti.attr = static_cast<uint8_t>(c_ti.attr & 0x7F);
  gfx::_settextcolor(value);
}

void highvideo(uint8_t value) {
  c_ti.attr = static_cast<uint8_t>(c_ti.attr | 0x80);
  gfx::_settextcolor(value);
}

void normvideo() {
  c_ti.attr = 7;
  gfx::_settextcolor(7);
}

void _setcursortype(int16_t shape) { gfx::_settextcursor(shape); }

void cputch(uint8_t ch) {
  cputchar(ch);
  gotoxy(c_ti.cur_x, c_ti.cur_y);
}

void putch(uint8_t ch) { cputch(ch); }
