// The dropped-area counts. A tag is shown as it was first seen, cut to what
// fits an 80-column line; the table stops growing at as many areas as
// AREAS.BBS may list, and the messages of areas past that are still counted.
#include "app/filter/dropped.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/base/printable.h"
#include "app/base/vorn.h"
#include "app/filter/areasbbs.h"
#include "console/vidkit.h"

namespace {

constexpr std::size_t shownlength = 32;  // characters of a tag on screen
constexpr std::size_t maxlines = 20;     // a screenful, the "and N more" line included
constexpr std::size_t maxdropped = 10000;

struct droppedarea {
  std::string shown;  // the tag as first seen, cut to shownlength
  uint32_t count;
};

std::vector<droppedarea> table;                      // in the order first seen
std::unordered_map<std::string, std::size_t> where;  // upper-cased tag -> index in table
uint32_t overflowmsgs;                               // messages of areas past maxdropped
uint32_t totaldropped;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool ends_tag(char c) { return c == '\0' || c == '\r' || c == '\n' || c == '\x01'; }

}  // namespace

void note_dropped(const char* tag) {
  totaldropped++;
  // The tag as the filter looks it up: at most maxareatag characters, the
  // blanks around it left out.
  std::size_t length = 0;
  while (length < maxareatag && !ends_tag(tag[length])) length++;
  std::size_t first = 0;
  while (first < length && is_blank(tag[first])) first++;
  while (length > first && is_blank(tag[length - 1])) length--;
  std::string key(tag + first, length - first);
  const std::string shown = printable(key.substr(0, shownlength));
  for (char& c : key) c = upcase(c);

  const auto found = where.find(key);
  if (found != where.end()) {
    table[found->second].count++;
  } else if (table.size() < maxdropped) {
    where.emplace(std::move(key), table.size());
    table.push_back({shown, 1});
  } else {
    overflowmsgs++;
  }
}

uint32_t dropped_messages() { return totaldropped; }
uint32_t dropped_areas() { return static_cast<uint32_t>(table.size()); }

void show_dropped_areas() {
  if (totaldropped == 0) return;
  std::vector<droppedarea> order = table;
  std::stable_sort(order.begin(), order.end(),
                   [](const droppedarea& a, const droppedarea& b) { return a.count > b.count; });
  const bool cut = order.size() > maxlines || overflowmsgs > 0;
  const std::size_t shown = cut ? std::min(order.size(), maxlines - 1) : order.size();
  for (std::size_t i = 0; i < shown; i++) {
    cprintf("* Area %s not in AREAS.BBS: %lu dropped\r\n", order[i].shown.c_str(),
            static_cast<unsigned long>(order[i].count));
  }
  if (!cut) return;
  uint32_t restmsgs = overflowmsgs;
  for (std::size_t i = shown; i < order.size(); i++) restmsgs += order[i].count;
  const std::size_t restareas = order.size() - shown;
  cprintf("* and %lu%s more areas: %lu dropped\r\n", static_cast<unsigned long>(restareas),
          overflowmsgs > 0 ? "+" : "", static_cast<unsigned long>(restmsgs));
}

void forget_dropped() {
  table.clear();
  where.clear();
  overflowmsgs = 0;
  totaldropped = 0;
}
