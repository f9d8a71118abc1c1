// Stands in for the DOS memory services of the DOS extender (DPMI functions
// 0100h, 0101h, 0102h and 0500h): blocks of conventional memory handed out
// in paragraphs of 16 bytes.
//
// Guarantees:
// - One region stands for conventional memory: 640 KiB of which the first
//   64 KiB count as taken, so 576 KiB are free at start (`configure` sets
//   other sizes for tests and releases every block).
// - First fit from the low end. Each held block has a 16-bit selector,
//   nonzero and unique while held. A block's linear address (segment * 16)
//   is its offset in the region; `pointer` turns it into a usable pointer.
// - Resizing works in place only: a block grows into free paragraphs
//   directly after it, or the call fails with error 8 and the block keeps
//   its size. A block never moves.
// Leaves out: real-mode segments below 1 MiB, the 48-byte info record.
#pragma once

#include <cstdint>

namespace dpmi {

constexpr uint16_t error_insufficient_memory = 8;
constexpr uint16_t error_invalid_block = 9;  // resize of a selector that is not held

// Resets the region to `total` bytes of which the first `reserved` are taken.
void configure(uint32_t total = 640 * 1024, uint32_t reserved = 64 * 1024);

// DPMI 0100h. True with segment and selector on success; false with an error code.
bool allocate(uint16_t paragraphs, uint16_t* segment, uint16_t* selector, uint16_t* error);
// DPMI 0101h. Releases the block of `selector`; an unknown selector does nothing.
void release(uint16_t selector);
// DPMI 0102h. Resizes in place; false with an error code (block unchanged).
bool resize(uint16_t selector, uint16_t paragraphs, uint16_t* error);
// DPMI 0500h, first field: the largest free block in bytes.
uint32_t largest_free();

// The usable pointer of a linear address in the region.
unsigned char* pointer(uint32_t linear);
// True when `p` points into the region.
bool contains(const void* p);
// The linear address of a pointer into the region.
uint32_t linear(const void* p);
// Number of blocks held (for tests).
int blocks_held();
// Number of `allocate` calls made so far (tests tell whether a request reached the host).
uint32_t allocate_calls();

}  // namespace dpmi
