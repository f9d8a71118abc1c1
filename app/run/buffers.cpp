#include "app/run/buffers.h"

#include <cstdint>
#include <cstdlib>

#include "app/base/exitcodes.h"
#include "app/base/simulate.h"
#include "app/base/vorn.h"
#include "console/vidkit.h"
#include "platform/heap.h"

namespace {

constexpr int32_t master_start = 0x400000;    // the probe's first size, 4 MB
constexpr int32_t master_smallest = 256000;   // the probe stops at the first size not above this
constexpr int32_t master_step = 4096;
constexpr int32_t master_probe_extra = 0x8000;  // asked on top, then given back to the heap
constexpr int32_t master_overflow = 0x10000;    // room past mastersize for the last message
constexpr uint32_t stream_buffer_size = 0x8000;
constexpr uint32_t index_start = 3250;
constexpr uint32_t index_smallest = 100;
constexpr uint32_t index_step = 10;
constexpr uint8_t separator_colour = 0x08;  // dark grey
constexpr int separator_width = 78;

[[noreturn]] void no_memory() {
  cprintf("* Not enough memory.\r\n");
  std::exit(exit_no_memory);
}

// The largest master buffer the heap will give, from 4 MB down. The block
// keeps master_overflow bytes past the usable size.
void allocate_master() {
  mastersize = master_start;
  void* block;
  while ((block = heap::calloc(1, static_cast<std::size_t>(mastersize) + master_probe_extra)) ==
         nullptr) {
    if (mastersize <= master_smallest) no_memory();
    mastersize -= master_step;
  }
  // Giving the extra back leaves the heap that much room after the buffer.
  void* shrunk = heap::realloc(block, static_cast<std::size_t>(mastersize));
  mastersize -= master_overflow;
  if (shrunk == nullptr) no_memory();
  masterbuf = static_cast<char*>(shrunk);
  cprintf("\xFE Master buffer: %lu\r\n", static_cast<unsigned long>(mastersize));
  cprintf("\xFA (Roughly between %lu and %lu messages, depending on size)\r\n",
          static_cast<unsigned long>(mastersize / 16384),
          static_cast<unsigned long>(mastersize / 1500));
}

// The stream buffers only speed up file access; a missing one is reported
// and the run goes on without it.
char* allocate_stream_buffer(uint32_t& size, const char* enabled, const char* missing) {
  char* buffer = reinterpret_cast<char*>(sim_calloc(1, stream_buffer_size));
  size = stream_buffer_size;
  cprintf("%s", buffer != nullptr ? enabled : missing);
  return buffer;
}

void allocate_stream_buffers() {
  readbuffer = allocate_stream_buffer(readbuffersize, "\xFE Fast read buffering enabled\r\n",
                                      "* No read buffer available.  Continuing anyways..\r\n");
  writebuffer = allocate_stream_buffer(writebuffersize, "\xFE Fast write buffering enabled\r\n",
                                       "* No write buffer available.  Continuing anyways..\r\n");
}

// The largest message index the heap will give, from 3250 entries down.
void allocate_index() {
  for (uint32_t count = index_start; count >= index_smallest; count -= index_step) {
    msgptr = static_cast<msgpointer*>(heap::calloc(count, sizeof(msgpointer)));
    if (msgptr != nullptr) {
      cprintf("\xFE Index can hold %lu messages\r\n", static_cast<unsigned long>(count));
      MAXPTRS = count;
      return;
    }
    cprintf("\x10 Allocating %lu indexes \r", static_cast<unsigned long>(count));
  }
  cprintf("* Not enough conventional ram to hold indexes.  Aborting..\r\n");
  std::exit(exit_usage);
}

// A separator under the start-up lines; everything after it scrolls in a
// window below, so the banner stays in view.
void lay_out_screen() {
  char line[separator_width + 1];
  for (int i = 0; i < separator_width; i++) line[i] = '\xC4';
  line[separator_width] = '\0';
  textattr(separator_colour);
  cprintf("%s", line);
  // The window is still the whole screen, so cur_y is the screen row.
  const uint8_t row = c_ti.cur_y;
  window(1, static_cast<uint8_t>(row + 1), 80, c_ti.scr_rows);
}

}  // namespace

void allocate_buffers() {
  allocate_master();
  allocate_stream_buffers();
  allocate_index();
  lay_out_screen();
}
