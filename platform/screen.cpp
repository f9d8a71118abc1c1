// Escape sequences sent to a terminal, and nothing else:
//   ESC[H ESC[2J      home and clear, once, before the first cells
//   ESC[row;colH      cursor to a cell, from 1
//   ESC[fg;bgm        colours: fg 30-37 or 90-97 (bright), bg 40-47
//   ESC[0m            default colours again, at exit
//   ESC[?25l ESC[?25h cursor hidden, shown
//   ESC[4 q ESC[2 q   underline or block cursor; ESC[0 q the terminal's own at exit
//   BEL               the speaker
#include "platform/screen.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/cp437.h"
#include "platform/video.h"

namespace screen {
namespace {
using steady = std::chrono::steady_clock;

// Often enough to look live, rarely enough that a run printing thousands of
// lines spends its time on mail, not on the terminal.
constexpr auto refresh_interval = std::chrono::milliseconds(30);
constexpr int columns = 80;
constexpr uint8_t screen_rows = 25;        // of the PC screen the run lays out
constexpr uint16_t cleared_cell = 0x0020;  // what ESC[2J leaves, in canonical form
constexpr uint16_t normal_shape = 0x0607;  // underline

struct renderer {
  bool active = false;      // attach or start has run
  bool from_start = false;  // output is standard output: the exit handler finishes it
  mode kind = mode::transcript;
  bool colour = true;
  sink out;
  int rows = 0;
  int term_cols = columns;  // columns of the terminal, never fewer than 80

  // Terminal mode: what the terminal shows.
  bool cleared = false;         // the first refresh has cleared the terminal
  std::vector<uint16_t> shown;  // canonical cells, row after row
  int sgr = -1;                 // attribute of the colours in force; -1 the terminal's own
  int at_row = 0;               // where the terminal cursor stands; 0 unknown
  int at_col = 0;
  steady::time_point last_sent{};
  uint16_t shape = normal_shape;
  bool shape_touched = false;  // a shape was sent: restore the terminal's own at exit
  bool hidden = false;
};

renderer r;

void send(const std::string& buf);

// Quiet: outlives the renderer, which start() sets up after the switch is read.
bool quiet_lines = false;
// Transcript: the rows a line filled and wrapped from, each of all 80
// columns, waiting for the row the line ends on. A line is written whole,
// one line however many rows it took: a filter on "* " sees all of it.
std::string wrapped_rows;

// Writes the line that ends with the finished row `text`: under quiet only
// a fault line.
void write_line(const std::string& text) {
  const std::string line = wrapped_rows + text;
  wrapped_rows.clear();
  if (quiet_lines && line.rfind("* ", 0) != 0) return;
  send(cp437::to_utf8(line) + '\n');
}

// Two cells that look the same on the terminal compare equal: the blink bit
// is not shown, a blank shows only its background, and without colours only
// the glyph counts. Code 0 shows as a blank.
uint16_t canonical(uint16_t cell) {
  const uint8_t ch = cell & 0xFF;
  const uint8_t attr = cell >> 8;
  const bool blank = ch == 0 || ch == 0x20;
  if (!r.colour) return blank ? 0x20 : ch;
  if (blank) return static_cast<uint16_t>((attr & 0x70) << 8 | 0x20);
  return static_cast<uint16_t>((attr & 0x7F) << 8 | ch);
}

uint16_t& shown_at(int row, int col) {
  return r.shown[static_cast<std::size_t>(row - 1) * columns + static_cast<std::size_t>(col - 1)];
}

void move_to(std::string& buf, int row, int col) {
  if (r.at_row == row && r.at_col == col) return;
  buf += "\x1b[" + std::to_string(row) + ';' + std::to_string(col) + 'H';
  r.at_row = row;
  r.at_col = col;
}

// True when the colours in force show the cell right; a blank needs only
// its background.
bool fits_colours(uint16_t cell) {
  if (!r.colour) return true;
  const int attr = cell >> 8;
  if ((cell & 0xFF) == 0x20) return r.sgr >= 0 && (r.sgr & 0x70) == (attr & 0x70);
  return r.sgr == attr;
}

void set_colours(std::string& buf, uint16_t cell) {
  if (fits_colours(cell)) return;
  buf += ansi_colour(static_cast<uint8_t>(cell >> 8));
  r.sgr = cell >> 8;
}

void draw_cell(std::string& buf, int row, int col, uint16_t cell) {
  move_to(buf, row, col);
  set_colours(buf, cell);
  cp437::append_utf8(buf, static_cast<uint8_t>(cell & 0xFF));
  shown_at(row, col) = cell;
  // After the last column the terminal waits to wrap; only an explicit move is safe.
  if (col >= r.term_cols) {
    r.at_row = 0;
  } else {
    r.at_col = col + 1;
  }
}

// Hidden when the start line has its "no cursor" bit or lies below the end
// line; an underline when it starts in the lower half of the cell, else a block.
void draw_shape(std::string& buf) {
  const int start = (r.shape >> 8) & 0x1F;
  const int end = r.shape & 0x1F;
  if ((r.shape & 0x2000) != 0 || start > end) {
    if (!r.hidden) buf += "\x1b[?25l";
    r.hidden = true;
  } else {
    if (r.hidden) buf += "\x1b[?25h";
    r.hidden = false;
    buf += start > end / 2 ? "\x1b[4 q" : "\x1b[2 q";
  }
  r.shape_touched = true;
}

// Before the changed cell at `col`: a short run of unchanged cells between
// the terminal cursor and it is cheaper to write again than to jump over.
void bridge_gap(std::string& buf, int row, int col) {
  constexpr int widest_gap = 6;  // about the length of a cursor move
  if (r.at_row != row || r.at_col >= col || col - r.at_col > widest_gap) return;
  for (int c = r.at_col; c < col; c++)
    if (!fits_colours(shown_at(row, c))) return;
  for (int c = r.at_col; c < col; c++) draw_cell(buf, row, c, shown_at(row, c));
}

// Appends to `buf` what brings the terminal in line with video memory and
// the visible cursor.
void build_refresh(std::string& buf) {
  if (!r.cleared) {
    buf += "\x1b[H\x1b[2J";
    r.cleared = true;
    r.at_row = 1;
    r.at_col = 1;
  }
  for (int row = 1; row <= r.rows; row++) {
    for (int col = 1; col <= columns; col++) {
      const uint16_t cell = canonical(
          vram::load(vram::colour_base, static_cast<int32_t>((row - 1) * columns + col - 1)));
      if (cell == shown_at(row, col)) continue;
      bridge_gap(buf, row, col);
      draw_cell(buf, row, col, cell);
    }
  }
  if (r.rows > 0)
    move_to(buf, std::clamp<int>(gfx::cursor_y(), 1, r.rows),
            std::clamp<int>(gfx::cursor_x(), 1, columns));
  r.last_sent = steady::now();
}

void send(const std::string& buf) {
  if (!buf.empty() && r.out) r.out(buf);
}

// A change worth showing: send it unless the last refresh was very recent.
// What is held back goes with the next refresh, at the latest at exit.
void maybe_refresh() {
  if (!r.active || r.kind != mode::terminal) return;
  if (r.cleared && steady::now() - r.last_sent < refresh_interval) return;
  std::string buf;
  build_refresh(buf);
  send(buf);
}

void setup(mode m, int rows, sink out, bool colour, int term_cols) {
  r = renderer{};
  wrapped_rows.clear();
  r.active = true;
  r.kind = m;
  r.colour = colour;
  r.out = std::move(out);
  r.rows = rows;
  r.term_cols = term_cols;
  r.shown.assign(static_cast<std::size_t>(rows) * columns, cleared_cell);
  vram::reset(static_cast<uint8_t>(rows));
}

// Lines the program printf'd before the console started come first.
void write_stdout(std::string_view bytes) {
  std::fflush(stdout);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to show anything
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void finish_at_exit() {
  if (r.active && r.from_start) finish();
}
}  // namespace

std::string ansi_colour(uint8_t attribute) {
  // PC colour order is black, blue, green, cyan, red, magenta, brown, grey;
  // ANSI swaps red and blue, and cyan and brown with them.
  static constexpr int ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  const int fg = ((attribute & 0x08) != 0 ? 90 : 30) + ansi[attribute & 0x07];
  const int bg = 40 + ansi[(attribute >> 4) & 0x07];
  return "\x1b[" + std::to_string(fg) + ';' + std::to_string(bg) + 'm';
}

output choose_output(bool terminal, const char* term, int width, int height) {
  constexpr output transcript{mode::transcript, screen_rows};
  if (!terminal || term == nullptr) return transcript;
  // Without a TERM, or with "dumb", nothing says the terminal moves its
  // cursor on request.
  const std::string_view name = term;
  if (name.empty() || name == "dumb") return transcript;
  // The run is laid out for the PC screen of 80 x 25: about a dozen rows of
  // banner and start-up lines above the separator, the processing window
  // below. Extra rows widen the window. With fewer the window shrinks until
  // the output runs over the banner (how many start-up lines there are
  // depends on the run), and with fewer columns line ends are cut. The
  // transcript shows every finished line on a terminal of any size.
  // 24 rows, the size most terminal programs open with, still leave the
  // window a dozen rows. An unmeasured terminal (size 0) may be as small as
  // any: rows sent past its bottom would tear the picture apart.
  constexpr int least_rows = 24;
  if (width < columns || height < least_rows) return transcript;
  return output{mode::terminal, static_cast<uint8_t>(std::min(height, 255))};
}

void start() {
  if (r.active) return;
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  int cols = 0;  // unknown until the terminal tells
  int rows = 0;
  if (terminal) {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) {
      cols = ws.ws_col;
      rows = ws.ws_row;
    }
  }
  const output o = quiet_lines ? output{mode::transcript, screen_rows}
                               : choose_output(terminal, std::getenv("TERM"), cols, rows);
  const char* no_color = std::getenv("NO_COLOR");
  const bool colour = no_color == nullptr || no_color[0] == '\0';
  setup(o.kind, o.rows, write_stdout, colour, std::max(cols, columns));
  r.from_start = true;
  static bool registered = false;  // the program ends through exit()
  if (!registered) registered = std::atexit(finish_at_exit) == 0;
}

void attach(mode m, uint8_t rows, sink out, bool colour) {
  setup(m, rows, std::move(out), colour, columns);
}

void quiet(bool on) {
  quiet_lines = on;
  wrapped_rows.clear();
}

void row_done(uint8_t row, bool wrapped) {
  if (!r.active || r.kind != mode::transcript) return;
  std::string text = vram::row_text(row);
  if (wrapped) {
    // Its trailing blanks are in the line: the line goes on after them.
    text.resize(columns, ' ');
    wrapped_rows += text;
    return;
  }
  write_line(text);
}

void cursor_moved() { maybe_refresh(); }

void finish() {
  if (!r.active) return;
  if (r.kind == mode::transcript) {
    const std::string text = vram::row_text(gfx::cursor_y());
    if (!text.empty() || !wrapped_rows.empty()) write_line(text);
    return;
  }
  std::string buf;
  build_refresh(buf);
  if (r.sgr >= 0) buf += "\x1b[0m";
  r.sgr = -1;
  if (r.shape_touched) buf += "\x1b[?25h\x1b[0 q";
  r.shape_touched = false;
  r.hidden = false;
  send(buf);
}

void ring() {
  if (r.active && r.kind == mode::terminal) send("\a");
}

void cursor_shape(uint16_t shape) {
  if (!r.active || r.kind != mode::terminal) return;
  // Rare enough to go out at once, without waiting for a refresh.
  r.shape = shape;
  std::string buf;
  draw_shape(buf);
  send(buf);
}

}  // namespace screen
