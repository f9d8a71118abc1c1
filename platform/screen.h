// What the user sees of video memory.
//
// On a terminal, video memory is mirrored with ANSI escape sequences: only
// changed cells are sent, when the visible cursor moves and at exit, at most
// a few dozen times a second; attributes map to the 16 ANSI colours (none
// with NO_COLOR) and CP437 to Unicode glyphs. No alternate screen.
// Otherwise a transcript: each line as one UTF-8 line, trailing blanks
// trimmed, written when a line feed leaves its last row; a line longer than
// the screen's 80 columns is written whole, the rows it wrapped over joined
// again. The cursor's row is written last at exit. No escape sequences.
// The mirror needs a terminal that takes cursor addresses and holds the whole
// 80 x 25 screen; a pipe, a log, cron, TERM unset or "dumb", or a smaller or
// unmeasured terminal gets the transcript, which reads well at any width.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace screen {

using sink = std::function<void(std::string_view bytes)>;
enum class mode { terminal, transcript };

// How the screen is shown, and how many rows video memory has.
struct output {
  mode kind;
  uint8_t rows;
};
// The choice for standard output: `terminal` whether it is one, `term` the
// TERM variable (null when unset), `columns` and `rows` the terminal's size
// (0 when unknown). The mirror gets every row the terminal has, at most 255;
// the transcript keeps the 25 rows of the PC screen.
output choose_output(bool terminal, const char* term, int columns, int rows);

// Chooses the output from standard output (see choose_output) and NO_COLOR
// unless `attach` was called first; sets up video memory.
void start();
// Tests: render into `out` in the given mode, with `rows` screen rows.
void attach(mode m, uint8_t rows, sink out, bool colour = true);
// Quiet (for cron): only the lines that report a fault, those beginning
// with "* ", each whole, always as a transcript, even on a
// terminal; nothing at all when there was none. Set before start; off again
// for what was asked for by name (the help).
void quiet(bool on);
// The console tells that a line feed or a wrap (`wrapped`) leaves absolute `row`.
void row_done(uint8_t row, bool wrapped = false);
// The visible cursor moved: send changes unless sent very recently.
void cursor_moved();
// Sends everything still pending (called at exit; tests call it directly).
void finish();
// The speaker sounded: on a terminal the bell rings at once.
void ring();
// The BIOS cursor shape changed (start scan line high byte, end low byte).
// On a terminal it is shown hidden, as an underline or as a block, and the
// terminal's own cursor is restored at exit.
void cursor_shape(uint16_t shape);
// The SGR sequence that shows a PC attribute byte in the 16 ANSI colours.
std::string ansi_colour(uint8_t attribute);

}  // namespace screen
