// AREAS.BBS over arbitrary text, read from a real file in the current
// directory as the program reads it (text mode: CR dropped, ^Z ends it).
//
// The program ends with exit code 254 beyond 10000 tags. A tag takes at
// least four bytes ("x y" and a line end), so inputs of up to 40000 bytes
// never get there; longer ones are passed over.
//
// Beyond not crashing: the list holds at most one tag per line, lives in
// conventional memory when it is not empty and is gone when it is; and every
// second token of a plain area line (no comment, no tab, no line of 2047
// characters or more, not the title) is found by the filter.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/base/simulate.h"
#include "app/base/vorn.h"
#include "app/filter/areasbbs.h"
#include "fuzz/fuzz_support.h"
#include "platform/dosmem.h"

namespace {

constexpr std::size_t most = 40000;

// The second token of each plain area line, with the number of lines, as
// text mode reads the file: every CR dropped, ^Z the end.
std::vector<std::string> plain_tags(const std::string& bytes, std::size_t& lines) {
  std::string text;
  for (const char c : bytes) {
    if (c == '\x1A') break;
    if (c != '\r') text += c;
  }
  std::vector<std::string> tags;
  lines = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (lines++ == 0) continue;  // the title
    if (line.size() >= 2000 || line.empty() || line[0] == ';') continue;
    if (line.find_first_of(std::string("\t\0", 2)) != std::string::npos) continue;
    std::size_t p = 0;
    std::string token[2];
    for (std::string& t : token) {
      while (p < line.size() && line[p] == ' ') p++;
      while (p < line.size() && line[p] != ' ') t += line[p++];
    }
    // The reader's tag ends at ^A; a listed tag holding one is never matched.
    if (!token[1].empty() && token[1].find('\x01') == std::string::npos) tags.push_back(token[1]);
  }
  return tags;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::start_console();
  fuzz::enter_temp_dir("areasbbs");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > most) return 0;
  fuzz::write_file("AREAS.BBS", data, size);
  dpmi::configure();
  sim_inityet = 0;
  areas = nullptr;
  totalareas = 0;

  readareasbbs();

  const std::string text(reinterpret_cast<const char*>(data), size);
  std::size_t lines = 0;
  const std::vector<std::string> tags = plain_tags(text, lines);
  // A line of 2047 characters and more is read in pieces, each one a line.
  FUZZ_CHECK(totalareas <= lines + size / 2047);
  if (totalareas == 0) {
    FUZZ_CHECK(areas == nullptr);
  } else {
    FUZZ_CHECK(dpmi::contains(areas));
  }
  for (const std::string& tag : tags) FUZZ_CHECK(area_listed(tag.c_str()));
  return 0;
}
