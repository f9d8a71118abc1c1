// Reading and writing the cells of video memory directly, for console tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "console/vidkit.h"
#include "platform/video.h"

namespace testing_support {

inline uint16_t cell_at(int x, int y) {
  return vram::load(vram::colour_base, static_cast<int32_t>((y - 1) * 80 + (x - 1)));
}

// Every cell of the screen, row after row.
inline std::vector<uint16_t> all_cells() {
  std::vector<uint16_t> cells;
  for (int y = 1; y <= vram::rows(); y++)
    for (int x = 1; x <= 80; x++) cells.push_back(cell_at(x, y));
  return cells;
}

// Writes `text` on screen row `y` from column 1, bypassing the console.
inline void label_row(int y, const std::string& text, uint8_t attr = 0x07) {
  for (std::size_t i = 0; i < text.size(); i++)
    vram::store(vram::colour_base, static_cast<int32_t>((y - 1) * 80 + i),
                static_cast<uint16_t>(attr << 8 | static_cast<uint8_t>(text[i])));
}

inline bool same_record(const text_info& a, const text_info& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace testing_support
