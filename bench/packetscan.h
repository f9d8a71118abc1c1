// What the floor program and the output checker need to know of a packet:
// where its messages lie, found the way Vorn's reader finds them, and which
// of them the AREAS.BBS filter keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/base/crc_32.h"
#include "app/base/vorn.h"
#include "app/filter/areasbbs.h"
#include "app/merge/reader.h"

namespace scan {

// One message inside a packet's bytes.
struct message {
  std::size_t offset;   // first byte (the message type)
  std::size_t size;     // fixed part through the NUL that ends the text
  std::size_t text;     // offset of the text within the message
  std::size_t subject;  // offset of the subject within the message
};

// Calls `found(message)` for each complete message of the packet `data`
// (header included), in order. Like the reader it slides one byte at a time
// over anything that does not start with the byte 2 while a whole fixed part
// is left, ends at a message cut by the end of the file, and passes over a
// message longer than the reader takes.
template <class F>
void messages(const char* data, std::size_t n, F&& found) {
  std::size_t pos = pktheadersize;
  for (;;) {
    while (pos + pktmsgfixedsize <= n && data[pos] != 2) pos++;
    if (pos + pktmsgfixedsize > n) return;
    std::size_t at = pos + pktmsgfixedsize;
    std::size_t strings[4];
    for (std::size_t& end : strings) {
      const void* nul = at < n ? std::memchr(data + at, 0, n - at) : nullptr;
      if (nul == nullptr) return;
      end = static_cast<std::size_t>(static_cast<const char*>(nul) - data);
      at = end + 1;
    }
    const std::size_t size = at - pos;
    if (size <= static_cast<std::size_t>(maxmsgsize)) {
      found(message{pos, size, strings[2] + 1 - pos, strings[1] + 1 - pos});
    }
    pos = at;
  }
}

// True when the filter lets the message through: netmail always, echomail
// when its tag is listed (or no list is loaded).
inline bool kept(const char* msg, const message& m) {
  const char* text = msg + m.text;
  if (std::strncmp(text, "AREA:", 5) != 0) return true;
  char key[maxareatag + 1];
  strcrlfncpy(key, text + 5, sizeof key);
  return area_listed(key);
}

// Makes `bytes`, the contents of an AREAS.BBS, the filter list (areas,
// totalareas, and the tags the filter compares): the tags of the lines after the
// first, as the program reads them (CR dropped, ^Z ends the file, ';' at the
// start makes a comment, the second blank-separated token is the tag,
// compared in upper case).
inline void load_areas(const std::string& bytes) {
  std::string text;
  for (const char c : bytes) {
    if (c == '\x1A') break;
    if (c != '\r') text += c;
  }
  std::vector<std::string> tags;
  std::size_t start = text.find('\n');
  while (start != std::string::npos && start + 1 < text.size()) {
    start++;
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end < text.size() ? end : std::string::npos;
    if (line.empty() || line[0] == ';') continue;
    std::vector<std::string> tokens;
    std::size_t p = 0;
    while (p < line.size() && tokens.size() < 2) {
      while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) p++;
      const std::size_t q = p;
      while (p < line.size() && line[p] != ' ' && line[p] != '\t') p++;
      if (p > q) tokens.push_back(line.substr(q, p - q));
    }
    if (tokens.size() < 2) continue;
    tags.push_back(tokens[1]);
  }
  set_area_list(tags);
}

}  // namespace scan
