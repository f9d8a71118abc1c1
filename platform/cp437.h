// Code page 437, the PC's text-mode character set, as Unicode: the glyph the
// adapter shows for each of the 256 codes, control codes included (0x01 is a
// smiling face, 0x10 a right-pointing triangle), except code 0, which the
// screen shows as a blank.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cp437 {
// Unicode code point of the glyph of `code`; 0 gives U+0020.
char32_t to_unicode(uint8_t code);
// Appends the UTF-8 encoding of the glyph of `code` to `out`.
void append_utf8(std::string& out, uint8_t code);
// The UTF-8 text of a string of CP437 bytes.
std::string to_utf8(std::string_view text);
}  // namespace cp437
