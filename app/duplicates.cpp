#include "app/duplicates.h"

#include <cstring>

#include "app/digest.h"
#include "app/vorn.h"
#include "console/vidkit.h"
#include "platform/heap.h"

bool keepduplicates;
uint32_t totalduplicates;

namespace {

// ---- the group's digests: open addressing, linear probing ------------------

constexpr uint32_t first_capacity = 512;  // places; a power of two
digesttype* written = nullptr;            // all zero: an empty place
uint32_t capacity = 0;
uint32_t used = 0;
bool stuck = false;  // the table could not grow: no more digests this group

// Moves the digests into a table twice the size. False when there is no
// memory for it; the old table stays as it was.
bool grow() {
  const uint32_t bigger = capacity == 0 ? first_capacity : capacity * 2;
  if (bigger == 0) return false;
  digesttype* table = static_cast<digesttype*>(heap::calloc(bigger, sizeof(digesttype)));
  if (table == nullptr) return false;
  for (uint32_t i = 0; i < capacity; i++) {
    const digesttype& d = written[i];
    if (d.lo == 0 && d.hi == 0) continue;
    uint32_t at = static_cast<uint32_t>(d.lo) & (bigger - 1);
    while (table[at].lo != 0 || table[at].hi != 0) at = (at + 1) & (bigger - 1);
    table[at] = d;
  }
  heap::free(written);
  written = table;
  capacity = bigger;
  return true;
}

void say_stuck() {
  if (c_ti.cur_x != 1) cprintf("\r\n");
  cprintf("* Not enough memory for more digests: duplicates may stay in this group\r\n");
}

// Adds `d` to the group's digests. False when it was there already.
bool remember(const digesttype& d) {
  if (capacity != 0) {
    for (uint32_t at = static_cast<uint32_t>(d.lo) & (capacity - 1);;
         at = (at + 1) & (capacity - 1)) {
      digesttype& place = written[at];
      if (place == d) return false;
      if (place.lo == 0 && place.hi == 0) break;
    }
  }
  if (stuck) return true;
  // At most three quarters full, so that a search ends soon.
  if ((used + 1) * 4ull > capacity * 3ull && !grow()) {
    stuck = true;
    say_stuck();
    return true;
  }
  uint32_t at = static_cast<uint32_t>(d.lo) & (capacity - 1);
  while (written[at].lo != 0 || written[at].hi != 0) at = (at + 1) & (capacity - 1);
  written[at] = d;
  used++;
  return true;
}

// Removes `d` from the group's digests, if there: the digests after it in
// its run of places move back where a search would no longer reach them.
void unremember(const digesttype& d) {
  if (capacity == 0) return;
  const uint32_t mask = capacity - 1;
  uint32_t hole = static_cast<uint32_t>(d.lo) & mask;
  for (; written[hole] != d; hole = (hole + 1) & mask) {
    if (written[hole].lo == 0 && written[hole].hi == 0) return;
  }
  for (uint32_t at = (hole + 1) & mask; written[at].lo != 0 || written[at].hi != 0;
       at = (at + 1) & mask) {
    const uint32_t home = static_cast<uint32_t>(written[at].lo) & mask;
    // It stays when its home lies after the hole, up to where it is.
    if (((at - home) & mask) < ((at - hole) & mask)) continue;
    written[hole] = written[at];
    hole = at;
  }
  written[hole] = digesttype{};
  used--;
}

// ---- the messages of the flush under way ----------------------------------

// For each index entry since the last flush, its digest; and a table of
// their positions + 1 (0: empty), sized for the whole index once.
digesttype* kept_digests = nullptr;
uint32_t* kept_places = nullptr;
uint32_t kept_capacity = 0;  // a power of two, at least twice MAXPTRS
uint32_t kept_for = 0;       // the MAXPTRS it was made for
uint32_t kept_count = 0;     // places in use; they belong to the flush under way

bool flush_tables() {
  if (kept_for >= MAXPTRS && kept_places != nullptr) return true;
  uint32_t places = 1;
  while (places < MAXPTRS * 2) places *= 2;
  heap::free(kept_digests);
  heap::free(kept_places);
  kept_digests = static_cast<digesttype*>(heap::calloc(MAXPTRS, sizeof(digesttype)));
  kept_places = static_cast<uint32_t*>(heap::calloc(places, sizeof(uint32_t)));
  kept_count = 0;
  if (kept_digests == nullptr || kept_places == nullptr) {
    heap::free(kept_digests);
    heap::free(kept_places);
    kept_digests = nullptr;
    kept_places = nullptr;
    kept_for = 0;
    return false;
  }
  kept_capacity = places;
  kept_for = MAXPTRS;
  return true;
}

bool same_bytes(const msgpointer& a, const msgpointer& b) {
  return a.size == b.size && std::memcmp(a.buffer, b.buffer, static_cast<std::size_t>(a.size)) == 0;
}

}  // namespace

bool already_taken(const msgpointer& entry) {
  if (keepduplicates) return false;
  if (!flush_tables()) {
    if (!stuck) {
      stuck = true;
      say_stuck();
    }
    return false;
  }
  // An empty index: a flush has written what the places point at.
  if (msgcount == 0 && kept_count != 0) {
    std::memset(kept_places, 0, kept_capacity * sizeof(uint32_t));
    kept_count = 0;
  }
  const digesttype d = digest(entry.buffer, static_cast<std::size_t>(entry.size));
  // Earlier since the last flush: the bytes are at hand and settle it.
  const uint32_t mask = kept_capacity - 1;
  bool same_digest = false;
  uint32_t at = static_cast<uint32_t>(d.lo) & mask;
  for (; kept_places[at] != 0; at = (at + 1) & mask) {
    const uint32_t k = kept_places[at] - 1;
    // Only an entry still in the index counts: one past msgcount was never
    // indexed this flush, and its bytes may not be on their way out.
    if (k >= msgcount || kept_digests[k] != d) continue;
    same_digest = true;
    if (same_bytes(msgptr[k], entry)) {
      totalduplicates++;
      return true;
    }
  }
  // Written by an earlier flush: the digest settles it. A digest already
  // seen since the last flush with other bytes is in the table from this
  // flush, and says nothing about the earlier ones.
  if (!same_digest && !remember(d)) {
    totalduplicates++;
    return true;
  }
  kept_places[at] = msgcount + 1;
  kept_digests[msgcount] = d;
  kept_count++;
  return false;
}

void forget_digests() {
  // The memory a large group took goes back to the heap for the rest of the
  // run; the next group starts small again.
  heap::free(written);
  written = nullptr;
  capacity = 0;
  used = 0;
  stuck = false;
  if (kept_count != 0) {
    std::memset(kept_places, 0, kept_capacity * sizeof(uint32_t));
    kept_count = 0;
  }
}

namespace {

// Makes the places of the flush under way point at the entries before
// `count` only.
void place_entries(uint32_t count) {
  std::memset(kept_places, 0, kept_capacity * sizeof(uint32_t));
  kept_count = 0;
  const uint32_t mask = kept_capacity - 1;
  for (uint32_t k = 0; k < count; k++) {
    uint32_t at = static_cast<uint32_t>(kept_digests[k].lo) & mask;
    while (kept_places[at] != 0) at = (at + 1) & mask;
    kept_places[at] = k + 1;
    kept_count++;
  }
}

// True when an entry placed holds the digest `d`.
bool placed(const digesttype& d) {
  const uint32_t mask = kept_capacity - 1;
  for (uint32_t at = static_cast<uint32_t>(d.lo) & mask; kept_places[at] != 0;
       at = (at + 1) & mask) {
    if (kept_digests[kept_places[at] - 1] == d) return true;
  }
  return false;
}

}  // namespace

void forget_taken(uint32_t first) {
  if (first >= msgcount) return;
  if (!keepduplicates && kept_places != nullptr) {
    // An entry's digest went into the group's digests unless an entry
    // before it in this flush had it already: that one keeps it.
    place_entries(first);
    for (uint32_t k = first; k < msgcount; k++) {
      const digesttype d = kept_digests[k];
      if (placed(d)) continue;
      unremember(d);
      const uint32_t mask = kept_capacity - 1;
      uint32_t at = static_cast<uint32_t>(d.lo) & mask;
      while (kept_places[at] != 0) at = (at + 1) & mask;
      kept_places[at] = k + 1;
    }
    place_entries(first);
  }
  msgcount = first;
}
