// The message reader over arbitrary packet bytes.
//
// Input: one control byte, then the bytes that follow the packet header.
// The control byte picks the area filter (off, or a short list) and small
// sizes for the index and the master buffer, so that flushes come often and
// at every possible place. The master buffer ends where its allocation
// ends, usable size plus the margin as the program makes it, so a byte
// stored past it is caught.
//
// Beyond not crashing: every message the reader writes out was in the
// input, back to back; and when the bytes are a well-formed run of messages
// ending in the terminator, what comes out is exactly those messages, less
// the echomail the filter drops and the malformed messages.
#include <stdio.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/areasbbs.h"
#include "app/crc_32.h"
#include "app/duplicates.h"
#include "app/flush.h"
#include "app/reader.h"
#include "app/vorn.h"
#include "fuzz/fuzz_support.h"
#include "tools/pktwriter.h"

namespace {

uint32_t* listed_areas;  // the list set up at the start, with its tags
constexpr int32_t largest_buffer = 0x10000;
char* block_end;  // one allocation for every input: a fresh one each time costs page faults

std::vector<std::string> messages_in(const std::string& bytes) {
  std::vector<std::string> out;
  const auto p = pkt::parse_packet(bytes);
  if (p) {
    for (const pkt::parsed& m : p->messages) out.push_back(m.bytes);
  }
  return out;
}

// True when the filter lets `message` (well formed) through.
bool passes(const std::string& message) {
  // The text is what follows the third NUL after the fixed part.
  std::size_t at = pktmsgfixedsize;
  for (int i = 0; i < 3; i++) at = message.find('\0', at) + 1;
  const char* text = message.c_str() + at;
  if (std::strncmp(text, "AREA:", 5) != 0 || totalareas == 0) return true;
  char key[maxareatag + 1];
  strcrlfncpy(key, text + 5, sizeof key);
  return area_listed(key);
}

// True when `message` (well formed) has a field a tosser refuses: a name
// over 35 bytes, a subject over 71, a date that does not fill its 20 bytes
// with a NUL last. The reader keeps such a message out of the merge.
bool malformed(const std::string& message) {
  const std::string date = message.substr(offsetof(pktmsgtype, datetime), 20);
  if (date.find('\0') != 19) return true;
  std::size_t at = pktmsgfixedsize;
  const std::size_t limits[] = {35, 35, 71};
  for (const std::size_t limit : limits) {
    const std::size_t nul = message.find('\0', at);
    if (nul - at > limit) return true;
    at = nul + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::fix_time_zone();
  fuzz::start_console();
  set_area_list({"FIDOTEST", "A", "LINUX.GENERAL"});
  listed_areas = areas;
  block_end = new char[largest_buffer + maxmsgsize]() + largest_buffer + maxmsgsize;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

  static const uint32_t index_sizes[] = {1, 2, 3, 100};
  static const int32_t buffer_sizes[] = {40, 200, 1000, largest_buffer};
  const uint32_t entries = index_sizes[(control >> 1) & 3];
  const int32_t usable = buffer_sizes[(control >> 3) & 3];
  std::vector<msgpointer> index(entries);
  masterbuf = block_end - usable - maxmsgsize;
  mastersize = usable;
  msgptr = index.data();
  MAXPTRS = entries;
  msgcount = 0;
  totalmsgsin = 0;
  totalmsgs = 0;
  writefailed = false;
  forget_digests();  // every input a group of its own
  areas = (control & 1) ? listed_areas : nullptr;
  totalareas = (control & 1) ? 3 : 0;

  std::string packet = pkt::packet_bytes(pkt::header(), {}, false) + body;
  std::FILE* in = fmemopen(packet.data(), packet.size(), "rb");
  FUZZ_CHECK(in != nullptr);
  std::fseek(in, static_cast<long>(pktheadersize), SEEK_SET);
  // A file: the duplicate check reads earlier flushes back from it.
  outfile = std::tmpfile();
  FUZZ_CHECK(outfile != nullptr);

  getmessages(in);
  dump_memory();  // the group's last flush
  std::fclose(in);
  std::string out;
  FUZZ_CHECK(std::fflush(outfile) == 0 && std::fseek(outfile, 0, SEEK_SET) == 0);
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, outfile)) > 0;) out.append(chunk, n);
  std::fclose(outfile);
  outfile = nullptr;

  FUZZ_CHECK(!writefailed);
  FUZZ_CHECK(msgcount == 0);
  FUZZ_CHECK(totalmsgs <= totalmsgsin);
  // What was written is whole messages, back to back, each one from the input.
  const std::string header(reinterpret_cast<const char*>(packet.data()), pktheadersize);
  const auto parsed = pkt::parse_packet(header + out + std::string(2, '\0'));
  FUZZ_CHECK(parsed && parsed->terminated);
  std::vector<std::string> got = messages_in(header + out + std::string(2, '\0'));
  FUZZ_CHECK(got.size() == static_cast<std::size_t>(totalmsgs));
  for (const std::string& m : got) {
    FUZZ_CHECK(m.size() >= pktmsgfixedsize + 4);
    FUZZ_CHECK(m[0] == 2);
    FUZZ_CHECK(body.find(m) != std::string::npos);
  }

  // A well-formed packet loses nothing but what the filter drops.
  const auto whole = pkt::parse_packet(packet);
  if (whole && whole->terminated) {
    std::vector<std::string> expected;
    bool plain = true;
    for (const pkt::parsed& m : whole->messages) {
      plain = plain && m.bytes[0] == 2 && m.bytes.size() <= static_cast<std::size_t>(maxmsgsize);
      if (passes(m.bytes) && !malformed(m.bytes)) expected.push_back(m.bytes);
    }
    if (plain) {
      FUZZ_CHECK(totalmsgsin == static_cast<int32_t>(whole->messages.size()));
      // A copy of a message already taken is dropped.
      std::sort(expected.begin(), expected.end());
      expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
      std::sort(got.begin(), got.end());
      FUZZ_CHECK(got == expected);
    }
  }
  return 0;
}
