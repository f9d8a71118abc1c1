// vidkit: a coloured text window on the 80-column text screen, with a
// cursor, a colour attribute, formatted output, wrapping and scrolling.
//
// Cells reach the screen along one of two paths chosen at every cell by
// `directvideo`: stores into text video memory (direct) or the BIOS video
// services. Window coordinates (gotoxy, cur_x, cur_y) are relative to the
// window; screen coordinates (window, movetext, vputchar, vgetchar, voffset)
// are absolute. Both count from 1.
#pragma once

#include <cstdint>

struct text_info {
  uint8_t win_left;     // window's left column, absolute
  uint8_t win_top;      // window's top row, absolute
  uint8_t win_right;    // window's right column, inclusive
  uint8_t win_bottom;   // window's bottom row, inclusive
  uint8_t attr;         // attribute of every cell the console writes
  uint8_t attr_normal;  // kept for whole-record copies only
  uint8_t video_mode;   // kept for whole-record copies only
  uint8_t scr_rows;     // screen height in rows
  uint8_t scr_cols;     // screen width in columns
  uint8_t cur_x;        // cursor column, window-relative
  uint8_t cur_y;        // cursor row, window-relative
};

extern text_info c_ti;        // the screen, the window and the cursor
extern uint16_t directvideo;  // nonzero: direct path; 0: BIOS path
extern uint32_t ourscreen;    // linear address of text video memory (0xB8000 or 0xB0000)
extern int16_t _wscroll;      // line-feed step of cputchar; 1 scrolls at the bottom

constexpr int16_t TEXTMODE_KEEP = -6;     // keep the current video mode
constexpr int16_t TEXTMODE_MAXROWS = -5;  // colour text, most rows the adapter offers

// ---- window and output ---------------------------------------------------
void textmode(int16_t mode);
void vidkit_init();
void window(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom);
void gotoxy(uint8_t x, uint8_t y);
uint8_t wherex();
uint8_t wherey();
void clrscr();
void clreol();
void textattr(uint8_t attribute);
void cputchar(uint8_t ch);
void cputs(const char* s);
void cprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void scrollwindow(int32_t count);
void movetext(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, uint8_t dleft, uint8_t dtop);
void vputchar(uint8_t x, uint8_t y, int16_t cell);
int16_t vgetchar(uint8_t x, uint8_t y);
int16_t voffset(uint8_t x, uint8_t y);
void bell();

// ---- extras --------------------------------------------------------------
void insline();
void delline();
void gettextinfo(text_info* record);
void settextinfo(const text_info* record);
void gettext(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, int16_t* cells);
void puttext(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, const int16_t* cells);
int32_t imagesize(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom);
void textcolor(uint8_t colour);
void textbackground(uint8_t colour);
void lowvideo(uint8_t value);
void highvideo(uint8_t value);
void normvideo();
void _setcursortype(int16_t shape);
void cputch(uint8_t ch);
void putch(uint8_t ch);
