// Long-lived tables and buffers from conventional memory. Callers get an
// ordinary pointer; a block is a conventional-memory block when it lies in
// the region of the memory stand-in and is held in sim_table. The fallback
// to the heap exists but is switched off, so exhaustion gives null.
#pragma once

#include <cstdint>

struct sim_table_type {
  int16_t selector;   // selector of the block
  uint32_t address;   // linear address of the block; 0 marks a free entry
};

struct meminfo {
  uint32_t largest_free;  // largest free block in bytes
  uint32_t reserved[11];
};

extern sim_table_type sim_table[100];
extern int16_t sim_inityet;            // 1 once sim_init has run
extern int sim_usedosmem;              // 1: allocate from conventional memory
extern int sim_useuppermem;            // 0: no fallback to the heap
extern uint32_t sim_lastdosmemory;     // result of the last sim_lower_coreleft
extern unsigned char* lastmadeptr;     // most recent block of sim_alloc or sim_getselector
extern int sim_realloc_error;          // error code of the last in-place resize, 0 on success
extern meminfo MemInfo;                // free-memory information, first field used

void sim_init();
unsigned char* sim_alloc(uint32_t size);
unsigned char* sim_calloc(uint32_t count, uint32_t size);
unsigned char* sim_realloc(void* pointer, uint32_t size);
void sim_free(void* pointer);
int16_t sim_getselector(uint16_t value);
void sim_dumpselector(int16_t selector);
uint32_t sim_lower_coreleft();
uint32_t sim_upper_coreleft();
uint32_t coreleft();
int heapcheck();

// The value of heapcheck() that means the heap is intact.
constexpr int heapcheck_ok = 0;
