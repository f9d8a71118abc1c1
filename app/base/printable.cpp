/*
 * Masks control bytes in a copy, length unchanged.
 */
#include "app/base/printable.h"

std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Signed, bytes from 0x80 up could test below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  return out;
}
