// Stands in for the PC's colour text adapter: text video memory, the BIOS
// video services, the graphics library's text calls and the speaker.
//
// Guarantees:
// - Video memory is an array of 16-bit cells, 80 per row (character low
//   byte, attribute high byte), as many rows as the screen has. Reads and
//   writes outside it are dropped (reads give 0).
// - The BIOS services act on the same memory; they also move the BIOS cursor.
// - The text calls keep their own text window, text position (the visible
//   cursor) and text colour; scrolling the text window moves cells in video
//   memory. Modes 3 and -1 (start-up) can be set, no other.
// - A tone sequence rings the terminal bell once; delays are real.
// Leaves out: graphics modes, pages other than 0, blinking.
#pragma once

#include <cstdint>
#include <string>

namespace vram {
constexpr uint32_t colour_base = 0xB8000;  // linear address of colour text memory
constexpr uint32_t mono_base = 0xB0000;    // linear address of monochrome text memory

// Number of rows of the screen (80 columns each).
uint8_t rows();
// Resets video memory to `rows` rows of zero cells (tests; the screen layer).
void reset(uint8_t rows);
// Load and store of the cell at `base` + 2 * `index` (base: ourscreen).
uint16_t load(uint32_t base, int32_t index);
void store(uint32_t base, int32_t index, uint16_t cell);
// Moves `count` cells starting at cell `from` to start at cell `to` (both
// relative to `base`), as `count` loads and stores in the order that reads
// every cell before a store can reach it would: cells outside video memory
// read as 0 and are not stored.
void move_cells(uint32_t base, int32_t from, int32_t to, int32_t count);
// Text of a screen row (counted from 1) in CP437 bytes, a code-0 cell read
// as a blank, trailing blanks trimmed. Out of range gives "".
std::string row_text(uint8_t row);
// Attribute of the cell at column x, row y (both from 1).
uint8_t attribute_at(uint8_t x, uint8_t y);
}  // namespace vram

namespace bios {
// Interrupt 10h: function 02h, 09h (count 1) and 08h, page 0, rows and columns from 0.
void set_cursor(uint8_t row, uint8_t column);
void write_cell(uint8_t character, uint8_t attribute);
uint16_t read_cell();
// Function 01h: cursor shape, start scan line high byte, end low byte.
void set_cursor_shape(uint16_t shape);
// Number of BIOS calls made so far (tests compare the paths' costs).
uint32_t calls();
}  // namespace bios

namespace gfx {
struct videoconfig {
  int16_t numtextcols;
  int16_t numtextrows;
  int16_t adapter;  // 1 monochrome, 3 Hercules, others colour
};
int16_t _setvideomode(int16_t mode);  // 0 when the mode cannot be set
int16_t _settextrows(int16_t rows);
videoconfig* _getvideoconfig(videoconfig* config);
void _settextwindow(int16_t top, int16_t left, int16_t bottom, int16_t right);
void _settextposition(int16_t row, int16_t column);  // relative to the text window
void _scrolltextwindow(int16_t lines);
int16_t _settextcolor(int16_t colour);
int16_t _settextcursor(int16_t shape);
// The visible cursor, absolute, from 1 (tests).
uint8_t cursor_x();
uint8_t cursor_y();
// Tests: the adapter kind _getvideoconfig reports (colour until set; video
// memory stays where it is whatever the kind).
void set_adapter(int16_t adapter);
}  // namespace gfx

namespace speaker {
void sound(unsigned hz);
void delay(unsigned ms);
void nosound();
}  // namespace speaker
