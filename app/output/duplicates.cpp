#include "app/output/duplicates.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/base/vorn.h"
#include "app/options/options.h"
#include "app/output/digest.h"
#include "console/vidkit.h"
#include "platform/heap.h"
#include "platform/readback.h"

uint32_t totalduplicates;

namespace {

// ---- the messages written to the group's output: open addressing ----------

// A message written, and where: its digest (all zero: an empty place) and
// its bytes' place in the output. Several places may hold one digest: the
// messages that share it and differ in their bytes.
struct writtentype {
  digesttype d;
  int64_t offset;  // in outfile
  int32_t size;
};

constexpr uint32_t first_capacity = 512;  // places; a power of two
writtentype* written = nullptr;
uint32_t capacity = 0;
uint32_t used = 0;
bool stuck = false;       // the table could not grow: no more digests this group
bool readfailed = false;  // a read of the output failed this group (said once)

bool empty(const writtentype& place) { return place.d.lo == 0 && place.d.hi == 0; }

// Moves the entries into a table twice the size. False when there is no
// memory for it; the old table stays as it was.
bool grow() {
  const uint32_t bigger = capacity == 0 ? first_capacity : capacity * 2;
  if (bigger == 0) return false;
  writtentype* table = static_cast<writtentype*>(heap::calloc(bigger, sizeof(writtentype)));
  if (table == nullptr) return false;
  for (uint32_t i = 0; i < capacity; i++) {
    if (empty(written[i])) continue;
    uint32_t at = static_cast<uint32_t>(written[i].d.lo) & (bigger - 1);
    while (!empty(table[at])) at = (at + 1) & (bigger - 1);
    table[at] = written[i];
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

// Adds a message written to the table; when memory runs out, it is not
// remembered and a later copy of it is written again.
void remember(const writtentype& w) {
  if (stuck) return;
  // At most three quarters full, so that a search ends soon.
  if ((used + 1) * 4ull > capacity * 3ull && !grow()) {
    stuck = true;
    say_stuck();
    return;
  }
  uint32_t at = static_cast<uint32_t>(w.d.lo) & (capacity - 1);
  while (!empty(written[at])) at = (at + 1) & (capacity - 1);
  written[at] = w;
  used++;
}

// True when the `size` bytes at `offset` of the output are those of
// `entry`. A failed read says so once per group and counts as a difference.
bool written_as(const msgpointer& entry, int64_t offset) {
  static char chunk[0x8000];
  const std::size_t size = static_cast<std::size_t>(entry.size);
  for (std::size_t done = 0; done < size;) {
    const std::size_t part = std::min(sizeof chunk, size - done);
    const long got = dos::read_at(outfile, offset + static_cast<int64_t>(done), chunk, part);
    if (got < 0 || static_cast<std::size_t>(got) != part) {
      if (!readfailed) {
        readfailed = true;
        if (c_ti.cur_x != 1) cprintf("\r\n");
        cprintf("* Could not read back %s: %s: duplicates may stay in this group\r\n", outfilename,
                got < 0 ? std::strerror(errno) : "cut short");
      }
      return false;
    }
    if (std::memcmp(chunk, entry.buffer + done, part) != 0) return false;
    done += part;
  }
  return true;
}

// True when an earlier flush of the group wrote the bytes of `entry`,
// whose digest is `d`.
bool written_before(const msgpointer& entry, const digesttype& d) {
  if (capacity == 0) return false;
  for (uint32_t at = static_cast<uint32_t>(d.lo) & (capacity - 1); !empty(written[at]);
       at = (at + 1) & (capacity - 1)) {
    const writtentype& w = written[at];
    if (w.d != d || w.size != entry.size) continue;
    // Nothing was written in a dry run: the digest is all there is.
    if (dryrun || written_as(entry, w.offset)) return true;
  }
  return false;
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

void forget_flush() {
  if (kept_count == 0) return;
  std::memset(kept_places, 0, kept_capacity * sizeof(uint32_t));
  kept_count = 0;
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
  if (msgcount == 0) forget_flush();
  const digesttype d = digest(entry.buffer, static_cast<std::size_t>(entry.size));
  // Earlier since the last flush: the bytes are at hand.
  const uint32_t mask = kept_capacity - 1;
  uint32_t at = static_cast<uint32_t>(d.lo) & mask;
  for (; kept_places[at] != 0; at = (at + 1) & mask) {
    const uint32_t k = kept_places[at] - 1;
    // Only an entry still in the index counts: one past msgcount was never
    // indexed this flush, and its bytes may not be on their way out.
    if (k >= msgcount || kept_digests[k] != d) continue;
    if (same_bytes(msgptr[k], entry)) {
      totalduplicates++;
      return true;
    }
  }
  if (written_before(entry, d)) {
    totalduplicates++;
    return true;
  }
  kept_places[at] = msgcount + 1;
  kept_digests[msgcount] = d;
  kept_count++;
  return false;
}

void note_written(uint32_t taken, int64_t offset, int32_t size) {
  // A message indexed without being asked about (keepduplicates, no memory
  // for the tables) has no digest here; nor has one past the index.
  if (keepduplicates || kept_places == nullptr || taken >= msgcount) return;
  const uint32_t mask = kept_capacity - 1;
  const digesttype& d = kept_digests[taken];
  for (uint32_t at = static_cast<uint32_t>(d.lo) & mask; kept_places[at] != 0;
       at = (at + 1) & mask) {
    if (kept_places[at] - 1 == taken) {
      remember(writtentype{d, offset, size});
      return;
    }
  }
}

void forget_digests() {
  // The memory a large group took goes back to the heap for the rest of the
  // run; the next group starts small again.
  heap::free(written);
  written = nullptr;
  capacity = 0;
  used = 0;
  stuck = false;
  readfailed = false;
  if (kept_places != nullptr) forget_flush();
}

void forget_taken(uint32_t first) {
  if (first >= msgcount) return;
  // Nothing of them reached the output, so the group's table has none of
  // them: only the places of the flush under way point at them.
  if (!keepduplicates && kept_places != nullptr) {
    forget_flush();
    const uint32_t mask = kept_capacity - 1;
    for (uint32_t k = 0; k < first; k++) {
      uint32_t at = static_cast<uint32_t>(kept_digests[k].lo) & mask;
      while (kept_places[at] != 0) at = (at + 1) & mask;
      kept_places[at] = k + 1;
      kept_count++;
    }
  }
  msgcount = first;
}
