#include "platform/video.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/screen.h"

// One colour adapter in text mode 3. Video memory, the BIOS cursor (which is
// the visible cursor: the graphics library moves the same hardware cursor)
// and the library's text window all live here, so that the direct path, the
// BIOS path and the library's calls see one screen.
namespace {
constexpr int columns = 80;                // cells per row, whatever the mode
constexpr int16_t adapter_vga = 6;         // a colour adapter
constexpr uint16_t normal_shape = 0x0607;  // underline cursor of mode 3
constexpr uint16_t blank_cell = 0x0020;    // a space on black: what a scroll leaves

struct text_window {
  int top, left, bottom, right;  // absolute, from 1, inclusive
};

std::vector<uint16_t> cells;  // row after row, `columns` per row
int row_count = 0;
int cursor_row = 1;  // the hardware cursor, absolute, from 1
int cursor_col = 1;
text_window textwin{1, 1, 1, columns};
int16_t text_colour = 7;
uint16_t cursor_shape = normal_shape;
int16_t adapter = adapter_vga;
uint32_t bios_count = 0;
bool sounding = false;

bool on_screen(int row, int col) {
  return row >= 1 && row <= row_count && col >= 1 && col <= columns;
}
std::size_t cell_index(int row, int col) {
  return static_cast<std::size_t>(row - 1) * columns + static_cast<std::size_t>(col - 1);
}
uint16_t get(int row, int col) { return on_screen(row, col) ? cells[cell_index(row, col)] : 0; }
void put(int row, int col, uint16_t cell) {
  if (on_screen(row, col)) cells[cell_index(row, col)] = cell;
}

// Video memory as a range of linear addresses; an address outside it, or
// between two cells, is not video memory.
bool address_to_cell(uint32_t base, int32_t index, std::size_t& at) {
  const int64_t offset =
      static_cast<int64_t>(base) + 2 * static_cast<int64_t>(index) - vram::colour_base;
  if (offset < 0 || offset % 2 != 0) return false;
  at = static_cast<std::size_t>(offset / 2);
  return at < cells.size();
}

void home() {
  textwin = text_window{1, 1, row_count, columns};
  cursor_row = 1;
  cursor_col = 1;
}
}  // namespace

namespace vram {
uint8_t rows() { return static_cast<uint8_t>(row_count); }

// Also resets the rest of the adapter: text window, cursor, colour, cursor
// shape and adapter kind, so that a test starts from a known screen.
void reset(uint8_t rows) {
  row_count = rows;
  cells.assign(static_cast<std::size_t>(rows) * columns, 0);
  home();
  text_colour = 7;
  cursor_shape = normal_shape;
  adapter = adapter_vga;
  sounding = false;
}

uint16_t load(uint32_t base, int32_t index) {
  std::size_t at = 0;
  return address_to_cell(base, index, at) ? cells[at] : 0;
}

void store(uint32_t base, int32_t index, uint16_t cell) {
  std::size_t at = 0;
  if (address_to_cell(base, index, at)) cells[at] = cell;
}

void move_cells(uint32_t base, int32_t from, int32_t to, int32_t count) {
  if (count <= 0 || from == to) return;
  std::size_t src = 0;
  std::size_t dst = 0;
  std::size_t src_last = 0;
  std::size_t dst_last = 0;
  if (address_to_cell(base, from, src) && address_to_cell(base, to, dst) &&
      address_to_cell(base, from + count - 1, src_last) &&
      address_to_cell(base, to + count - 1, dst_last)) {
    // All of it in video memory: one move of whole rows' worth of cells.
    std::memmove(&cells[dst], &cells[src], static_cast<std::size_t>(count) * sizeof cells[0]);
    return;
  }
  if (to > from) {
    for (int32_t i = count - 1; i >= 0; i--) store(base, to + i, load(base, from + i));
  } else {
    for (int32_t i = 0; i < count; i++) store(base, to + i, load(base, from + i));
  }
}

std::string row_text(uint8_t row) {
  if (row < 1 || row > row_count) return "";
  std::string text;
  for (int col = 1; col <= columns; col++) {
    const char ch = static_cast<char>(get(row, col) & 0xFF);
    text += ch == 0 ? ' ' : ch;
  }
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

uint8_t attribute_at(uint8_t x, uint8_t y) { return static_cast<uint8_t>(get(y, x) >> 8); }
}  // namespace vram

namespace bios {
void set_cursor(uint8_t row, uint8_t column) {
  bios_count++;
  cursor_row = row + 1;
  cursor_col = column + 1;
}

void write_cell(uint8_t character, uint8_t attribute) {
  bios_count++;
  put(cursor_row, cursor_col, static_cast<uint16_t>(attribute << 8 | character));
}

uint16_t read_cell() {
  bios_count++;
  return get(cursor_row, cursor_col);
}

void set_cursor_shape(uint16_t shape) {
  bios_count++;
  cursor_shape = shape;
  screen::cursor_shape(shape);
}

uint32_t calls() { return bios_count; }
}  // namespace bios

namespace gfx {
// Mode 3 is the only mode, and the start-up mode (-1) is mode 3 as well.
// Setting it blanks the screen, as the adapter does.
int16_t _setvideomode(int16_t mode) {
  if (mode != 3 && mode != -1) return 0;
  cells.assign(cells.size(), 0x0720);
  home();
  return static_cast<int16_t>(row_count);
}

// The screen already has every row the terminal offers.
int16_t _settextrows(int16_t) { return static_cast<int16_t>(row_count); }

videoconfig* _getvideoconfig(videoconfig* config) {
  config->numtextcols = columns;
  config->numtextrows = static_cast<int16_t>(row_count);
  config->adapter = adapter;
  return config;
}

// A window reaching off the screen is cut to the screen; one that is empty
// then is refused and the old window stays.
void _settextwindow(int16_t top, int16_t left, int16_t bottom, int16_t right) {
  const text_window w{top < 1 ? 1 : top, left < 1 ? 1 : left,
                      bottom > row_count ? row_count : bottom, right > columns ? columns : right};
  if (w.top > w.bottom || w.left > w.right) return;
  textwin = w;
}

// A position outside the text window is pulled to its nearest edge.
void _settextposition(int16_t row, int16_t column) {
  const int r = textwin.top + row - 1;
  const int c = textwin.left + column - 1;
  cursor_row = r < textwin.top ? textwin.top : r > textwin.bottom ? textwin.bottom : r;
  cursor_col = c < textwin.left ? textwin.left : c > textwin.right ? textwin.right : c;
  screen::cursor_moved();
}

void _scrolltextwindow(int16_t lines) {
  const text_window w = textwin;
  const int height = w.bottom - w.top + 1;
  const int n = lines;
  auto blank_row = [&](int row) {
    for (int col = w.left; col <= w.right; col++) put(row, col, blank_cell);
  };
  if (n >= height || -n >= height) {
    for (int row = w.top; row <= w.bottom; row++) blank_row(row);
  } else if (n > 0) {
    for (int row = w.top; row <= w.bottom - n; row++)
      for (int col = w.left; col <= w.right; col++) put(row, col, get(row + n, col));
    for (int row = w.bottom - n + 1; row <= w.bottom; row++) blank_row(row);
  } else if (n < 0) {
    for (int row = w.bottom; row >= w.top - n; row--)
      for (int col = w.left; col <= w.right; col++) put(row, col, get(row + n, col));
    for (int row = w.top; row < w.top - n; row++) blank_row(row);
  }
}

int16_t _settextcolor(int16_t colour) {
  const int16_t old = text_colour;
  text_colour = colour;
  return old;
}

// In a text mode the library hands the shape to the BIOS.
int16_t _settextcursor(int16_t shape) {
  const int16_t old = static_cast<int16_t>(cursor_shape);
  bios::set_cursor_shape(static_cast<uint16_t>(shape));
  return old;
}

uint8_t cursor_x() { return static_cast<uint8_t>(cursor_col); }
uint8_t cursor_y() { return static_cast<uint8_t>(cursor_row); }

void set_adapter(int16_t kind) { adapter = kind; }
}  // namespace gfx

namespace speaker {
// A PC speaker has no counterpart on a terminal but its bell: the first tone
// after silence rings it, the tones that follow until nosound do not.
void sound(unsigned hz) {
  if (hz == 0) return;
  if (!sounding) screen::ring();
  sounding = true;
}

void delay(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void nosound() { sounding = false; }
}  // namespace speaker
