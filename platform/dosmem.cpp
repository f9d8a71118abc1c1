#include "platform/dosmem.h"

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <vector>

namespace dpmi {
namespace {

constexpr uint32_t paragraph = 16;
// Segments are 16 bits wide, so no block can start at or above 1 MiB.
constexpr uint32_t region_limit = 0x100000;

// Conventional memory. Storage for the largest region is set aside once;
// `configure` only moves the end and the reserved start within it.
alignas(paragraph) unsigned char region[region_limit];
uint32_t region_paragraphs = 640 * 1024 / paragraph;  // size of the region
uint32_t first_free = 64 * 1024 / paragraph;          // paragraphs taken by "DOS"

struct block {
  uint32_t start;       // first paragraph
  uint32_t paragraphs;  // length, at least 1
  uint16_t selector;
};
std::vector<block> blocks;          // held blocks, ordered by start
std::bitset<0x10000> selector_held;  // indexed by selector
uint16_t next_selector = 1;         // where the search for a free selector begins
uint32_t allocate_count = 0;

// DOS keeps a control paragraph in front of every block, so even an empty
// block has an address of its own. There is no such header here; a request
// for no paragraphs gets one instead, which keeps addresses unique.
uint32_t at_least_one(uint16_t paragraphs) { return paragraphs == 0 ? 1 : paragraphs; }

uint16_t take_selector() {
  while (next_selector == 0 || selector_held[next_selector]) next_selector++;
  const uint16_t s = next_selector++;
  selector_held[s] = true;
  return s;
}

std::vector<block>::iterator find(uint16_t selector) {
  return std::find_if(blocks.begin(), blocks.end(),
                      [selector](const block& b) { return b.selector == selector; });
}

// First paragraph past `it`'s block that is taken (or the region's end).
uint32_t next_taken(std::vector<block>::iterator it) {
  return std::next(it) == blocks.end() ? region_paragraphs : std::next(it)->start;
}

}  // namespace

void configure(uint32_t total, uint32_t reserved) {
  // Paragraph 0 stays reserved whatever the caller asks: linear address 0
  // marks a free entry in the allocator's table, so no block may start there.
  region_paragraphs = std::min(total, region_limit) / paragraph;
  first_free = std::max<uint32_t>((std::min(reserved, region_limit) + paragraph - 1) / paragraph, 1);
  blocks.clear();
  selector_held.reset();
  next_selector = 1;
}

bool allocate(uint16_t paragraphs, uint16_t* segment, uint16_t* selector, uint16_t* error) {
  allocate_count++;
  const uint32_t need = at_least_one(paragraphs);
  uint32_t start = first_free;
  auto it = blocks.begin();
  for (; it != blocks.end(); ++it) {
    if (it->start >= start + need) break;
    start = std::max(start, it->start + it->paragraphs);
  }
  if (start + need > region_paragraphs) {
    if (error != nullptr) *error = error_insufficient_memory;
    return false;
  }
  const block b{start, need, take_selector()};
  blocks.insert(it, b);
  *segment = static_cast<uint16_t>(b.start);
  *selector = b.selector;
  return true;
}

void release(uint16_t selector) {
  const auto it = find(selector);
  if (it == blocks.end()) return;
  selector_held[it->selector] = false;
  blocks.erase(it);
}

bool resize(uint16_t selector, uint16_t paragraphs, uint16_t* error) {
  const auto it = find(selector);
  if (it == blocks.end()) {
    if (error != nullptr) *error = error_invalid_block;
    return false;
  }
  const uint32_t need = at_least_one(paragraphs);
  if (it->start + need > next_taken(it)) {
    if (error != nullptr) *error = error_insufficient_memory;
    return false;
  }
  it->paragraphs = need;
  return true;
}

uint32_t largest_free() {
  uint32_t largest = 0;
  uint32_t start = first_free;
  for (const block& b : blocks) {
    if (b.start > start) largest = std::max(largest, b.start - start);
    start = std::max(start, b.start + b.paragraphs);
  }
  if (region_paragraphs > start) largest = std::max(largest, region_paragraphs - start);
  return largest * paragraph;
}

unsigned char* pointer(uint32_t linear) {
  return linear < region_paragraphs * paragraph ? region + linear : nullptr;
}

bool contains(const void* p) {
  const auto a = reinterpret_cast<uintptr_t>(p);
  const auto base = reinterpret_cast<uintptr_t>(region);
  return a >= base && a - base < region_paragraphs * paragraph;
}

uint32_t linear(const void* p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) -
                               reinterpret_cast<uintptr_t>(region));
}

int blocks_held() { return static_cast<int>(blocks.size()); }

uint32_t allocate_calls() { return allocate_count; }

}  // namespace dpmi
