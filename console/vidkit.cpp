// Placeholder until the console lands.
#include "console/vidkit.h"
#include <cstdarg>
#include <cstdio>
text_info c_ti; uint16_t directvideo; uint32_t ourscreen; int16_t _wscroll = 1;
void textmode(int16_t) { c_ti = text_info{1, 1, 80, 25, 15, 0, 0, 25, 80, 1, 1}; }
void vidkit_init() { textmode(TEXTMODE_KEEP); }
void window(uint8_t, uint8_t, uint8_t, uint8_t) {}
void gotoxy(uint8_t x, uint8_t y) { c_ti.cur_x = x; c_ti.cur_y = y; }
uint8_t wherex() { return c_ti.cur_x; }
uint8_t wherey() { return c_ti.cur_y; }
void clrscr() {}
void clreol() {}
void textattr(uint8_t a) { c_ti.attr = a; }
void cputchar(uint8_t ch) { std::putchar(ch); }
void cputs(const char* s) { std::fputs(s, stdout); }
void cprintf(const char* format, ...) { va_list ap; va_start(ap, format); std::vprintf(format, ap); va_end(ap); }
void scrollwindow(int32_t) {}
void movetext(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t) {}
void vputchar(uint8_t, uint8_t, int16_t) {}
int16_t vgetchar(uint8_t, uint8_t) { return 0; }
int16_t voffset(uint8_t x, uint8_t y) { return static_cast<int16_t>((y - 1) * 80 + (x - 1)); }
void bell() {}
