// The area filter list: the crc_str values of the area tags listed in
// AREAS.BBS, against which the reader checks the tag of every echomail, and
// the tags' bytes, which decide. CRC-32 is linear: anyone can give a tag of
// their own the value of a listed one by choosing four of its bytes, so a
// value that matches only says where to look.
#include "app/filter/areasbbs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/crc_32.h"
#include "app/base/exitcodes.h"
#include "app/base/simulate.h"
#include "app/base/vorn.h"
#include "console/vidkit.h"
#include "platform/dosfile.h"

namespace {

constexpr uint32_t maxareas = 10000;  // room in the list while the file is read
constexpr int linesize = 2048;        // one read takes at most 2047 characters

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Blanks separate tokens; the line end belongs to no token.
bool is_separator(char c) { return is_blank(c) || c == '\r' || c == '\n'; }

// The second token of `line`, cut off in place, or null when the line has
// fewer than two tokens.
char* second_token(char* line) {
  char* p = line;
  for (int token = 1;; token++) {
    while (*p != '\0' && is_separator(*p)) p++;
    if (*p == '\0') return nullptr;
    char* start = p;
    while (*p != '\0' && !is_separator(*p)) p++;
    if (token == 2) {
      *p = '\0';
      return start;
    }
  }
}

// The listed tags, upper-cased, each at the index of its value in `areas`.
std::vector<std::string> areatags;

// Stores the tag as the reader will look it up: upper case.
void store_area(char* tag) {
  for (char* p = tag; *p != '\0'; p++) *p = upcase(*p);
  areas[totalareas++] = crc_str(tag);
  areatags.emplace_back(tag);
}

// Shrinks the list to `totalareas` values. A shrink in place keeps the
// block; a shrink to nothing frees it and leaves `areas` null.
void shrink_list() {
  uint32_t* shrunk = reinterpret_cast<uint32_t*>(sim_realloc(areas, totalareas * sizeof *areas));
  if (shrunk != nullptr || totalareas == 0) areas = shrunk;
}

// Sorts the values in place, each tag moving with its value, for a binary
// search per echomail message instead of a walk over up to 10000 values.
void sort_list() {
  std::vector<uint32_t> order(totalareas);
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [](uint32_t a, uint32_t b) { return areas[a] < areas[b]; });
  std::vector<uint32_t> values(totalareas);
  std::vector<std::string> tags(totalareas);
  for (uint32_t i = 0; i < totalareas; i++) {
    values[i] = areas[order[i]];
    tags[i] = std::move(areatags[order[i]]);
  }
  std::copy(values.begin(), values.end(), areas);
  areatags = std::move(tags);
}

// True when `tag`, upper-cased, is a listed tag byte for byte. A list whose
// tags are not known (not made here) lists nothing.
bool in_list(std::string_view tag) {
  if (areatags.size() != totalareas) return false;
  const uint32_t crc = crc32_block(tag.data(), static_cast<int>(tag.size()), 0xFFFFFFFF);
  const auto [first, last] = std::equal_range(areas, areas + totalareas, crc);
  for (const uint32_t* p = first; p != last; p++) {
    if (areatags[static_cast<std::size_t>(p - areas)] == tag) return true;
  }
  return false;
}

}  // namespace

void readareasbbs() {
  totalareas = 0;
  areatags.clear();
  std::FILE* file = dos::_fsopen("AREAS.BBS", "rt", dos::SH_DENYNO);
  if (file == nullptr) {
    cprintf("\xFE No AREAS.BBS found, message filter OFF\r\n");
    return;
  }
  areas = reinterpret_cast<uint32_t*>(sim_calloc(maxareas, sizeof *areas));
  if (areas == nullptr) {
    std::fclose(file);
    cprintf("* Could not allocate buffer for AREAS.BBS\r\n");
    std::exit(exit_usage);
  }
  cprintf("\xFE Reading AREAS.BBS to pre-filter packets.\r\n");

  char buf[linesize];
  std::fgets(buf, sizeof buf, file);  // the title line
  // A failing read sets the error indicator, not the end-of-file one, and
  // would be retried for ever.
  while (!std::feof(file) && !std::ferror(file)) {
    buf[0] = '\0';
    if (std::fgets(buf, sizeof buf, file) == nullptr) break;  // end of file or error
    if (buf[0] == ';') continue;
    char* tag = second_token(buf);
    if (tag == nullptr) continue;
    if (totalareas == maxareas) {
      std::fclose(file);
      cprintf("* Maximum AREAS.BBS limit is 10000 areas.  Aborting.\r\n");
      std::exit(exit_too_many_areas);
    }
    store_area(tag);
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);

  if (failed) {
    // A partial list would drop the echomail of every area listed after the
    // failing read; without a filter nothing is lost.
    totalareas = 0;
    areatags.clear();
    shrink_list();
    cprintf("* Error reading AREAS.BBS, message filter OFF\r\n");
    return;
  }
  cprintf("\xFA Total fidonet areas: %lu\r\n", static_cast<unsigned long>(totalareas));
  shrink_list();
  sort_list();
}

bool area_listed(const char* tag) {
  if (totalareas == 0) return true;
  while (is_blank(*tag)) tag++;
  const char* end = tag;
  while (*end != '\0' && *end != '\r' && *end != '\n' && *end != '\x01') end++;
  while (end > tag && is_blank(end[-1])) end--;

  // Upper-cased on the stack: this runs for every echomail message.
  char upper[512];
  const std::size_t length = static_cast<std::size_t>(end - tag);
  if (length >= sizeof upper) {
    std::string longer(tag, end);
    for (char& c : longer) c = upcase(c);
    return in_list(longer);
  }
  for (std::size_t i = 0; i < length; i++) upper[i] = upcase(tag[i]);
  return in_list(std::string_view(upper, length));
}

void set_area_list(const std::vector<std::string>& tags) {
  static std::vector<uint32_t> values;
  values.assign(tags.size(), 0);
  areas = values.data();
  totalareas = 0;
  areatags.clear();
  for (const std::string& t : tags) {
    std::string tag = t;
    store_area(tag.data());
  }
  sort_list();
}
