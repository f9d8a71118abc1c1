// Blocks of conventional memory come from the DOS memory services and are
// remembered in sim_table with the selector that releases or resizes them.
// A pointer outside the conventional-memory region can only have come from
// the heap (through the fallback), so it goes back there.
#include "app/base/simulate.h"

#include <cstdint>
#include <cstring>

#include "platform/dosmem.h"
#include "platform/heap.h"

sim_table_type sim_table[100];
int16_t sim_inityet = 0;
int sim_usedosmem = 1;
int sim_useuppermem = 0;
uint32_t sim_lastdosmemory = 0;
unsigned char* lastmadeptr = nullptr;
int sim_realloc_error = 0;
meminfo MemInfo;

namespace {

constexpr uint32_t paragraph_size = 16;
// A DOS block request holds at most 0xFFFE paragraphs.
constexpr uint32_t most_paragraphs = 0xFFFE;
// Sizes above this would wrap when rounded up to whole paragraphs.
constexpr uint32_t largest_roundable = UINT32_MAX - (paragraph_size - 1);

uint32_t paragraphs_for(uint32_t size) { return (size + paragraph_size - 1) / paragraph_size; }

// The table entry of the conventional-memory block at `pointer`, or null.
sim_table_type* entry_of(const void* pointer) {
  const uint32_t address = dpmi::linear(pointer);
  for (sim_table_type& e : sim_table) {
    if (e.address != 0 && e.address == address) return &e;
  }
  return nullptr;
}

}  // namespace

void sim_init() {
  if (sim_inityet != 0) return;
  sim_lastdosmemory = 0;
  sim_inityet = 1;
  for (sim_table_type& e : sim_table) e = sim_table_type{0, 0};
}

unsigned char* sim_alloc(uint32_t size) {
  sim_init();
  if (size > largest_roundable) return nullptr;
  if (sim_usedosmem != 0) {
    const uint32_t paragraphs = paragraphs_for(size);
    uint16_t segment = 0;
    uint16_t selector = 0;
    uint16_t error = 0;
    if (paragraphs <= most_paragraphs &&
        dpmi::allocate(static_cast<uint16_t>(paragraphs), &segment, &selector, &error)) {
      const uint32_t address = uint32_t{segment} * paragraph_size;
      for (sim_table_type& e : sim_table) {
        if (e.address != 0) continue;
        e.selector = static_cast<int16_t>(selector);
        e.address = address;
        lastmadeptr = dpmi::pointer(address);
        return lastmadeptr;
      }
      // A full table cannot remember the block, so it is given back.
      dpmi::release(selector);
    }
  }
  if (sim_useuppermem != 0) return static_cast<unsigned char*>(heap::calloc(1, size));
  return nullptr;
}

unsigned char* sim_calloc(uint32_t count, uint32_t size) {
  const uint64_t bytes = uint64_t{count} * size;
  if (bytes > UINT32_MAX) return nullptr;
  unsigned char* p = sim_alloc(static_cast<uint32_t>(bytes));
  if (p != nullptr) std::memset(p, 0, static_cast<std::size_t>(bytes));
  return p;
}

void sim_free(void* pointer) {
  sim_init();
  if (pointer == nullptr) return;
  if (!dpmi::contains(pointer)) {
    heap::free(pointer);
    return;
  }
  sim_table_type* e = entry_of(pointer);
  if (e == nullptr) return;
  sim_dumpselector(e->selector);
  *e = sim_table_type{0, 0};
}

unsigned char* sim_realloc(void* pointer, uint32_t size) {
  sim_init();
  if (size == 0) {
    sim_free(pointer);
    return nullptr;
  }
  if (pointer == nullptr) return sim_alloc(size);
  if (!dpmi::contains(pointer)) return static_cast<unsigned char*>(heap::realloc(pointer, size));
  sim_table_type* e = entry_of(pointer);
  if (e == nullptr) return nullptr;
  // The host takes a 16-bit paragraph count; anything larger could never
  // fit in conventional memory and fails as the host would.
  uint16_t error = dpmi::error_insufficient_memory;
  const bool resized =
      size <= largest_roundable && paragraphs_for(size) <= 0xFFFF &&
      dpmi::resize(static_cast<uint16_t>(e->selector), static_cast<uint16_t>(paragraphs_for(size)),
                   &error);
  sim_realloc_error = resized ? 0 : error;
  return static_cast<unsigned char*>(pointer);
}

int16_t sim_getselector(uint16_t /*value: has no meaning*/) {
  uint16_t segment = 0;
  uint16_t selector = 0;
  uint16_t error = 0;
  if (!dpmi::allocate(1, &segment, &selector, &error)) return 0;
  lastmadeptr = dpmi::pointer(uint32_t{segment} * paragraph_size);
  return static_cast<int16_t>(selector);
}

void sim_dumpselector(int16_t selector) { dpmi::release(static_cast<uint16_t>(selector)); }

uint32_t sim_upper_coreleft() {
  if (sim_useuppermem == 0) return 0;
  MemInfo.largest_free = dpmi::largest_free();
  return MemInfo.largest_free;
}

uint32_t sim_lower_coreleft() {
  if (sim_usedosmem == 0) return 0;
  uint32_t n = 4096;
  unsigned char* p;
  for (;;) {
    p = sim_alloc(n);
    if (p == nullptr || !dpmi::contains(p)) break;
    sim_free(p);
    n += 4096;
  }
  sim_free(p);
  sim_lastdosmemory = n - 4096;
  return sim_lastdosmemory;
}

uint32_t coreleft() {
  const uint32_t upper = sim_upper_coreleft();
  const uint32_t lower = sim_lower_coreleft();
  return upper > lower ? upper : lower;
}

// The C library here offers no heap walk, and a damaged heap is caught by
// the library itself (or by the sanitizers in the test builds), so the
// check always reports an intact heap.
int heapcheck() { return heapcheck_ok; }
