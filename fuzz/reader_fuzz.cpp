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
// the echomail the filter drops and the malformed messages. What is
// well-formed, malformed and dropped is this file's own reading of the
// packet format (FTS-0001: a 34-byte fixed part, the date in its bytes 14 to
// 33, then the to-name, from-name, subject and text, each ended by a NUL),
// written apart from the reader's code, so that a fault in that code cannot
// hide by being asked to judge itself.
#include <stdio.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/base/crc_32.h"
#include "app/base/vorn.h"
#include "app/filter/areasbbs.h"
#include "app/merge/reader.h"
#include "app/output/duplicates.h"
#include "app/output/flush.h"
#include "fuzz/fuzz_support.h"
#include "tools/pktwriter.h"

namespace {

uint32_t* listed_areas;  // the list set up at the start, with its tags
constexpr int32_t largest_buffer = 0x10000;
char* block_end;  // one allocation for every input: a fresh one each time costs page faults

// One message as the format has it.
struct message {
  std::string bytes;  // fixed part through the text's NUL
  std::string to, from, subject, text;
  std::string date;  // the 20 bytes of the date field
};

// The messages of `bytes`, the part of a packet after its header, when they
// are a well-formed run: messages of type 2, back to back, then the two
// zero bytes of the terminator, and nothing after. `whole` says whether the
// run was well-formed; the messages before a fault are returned anyway.
std::vector<message> read_messages(const std::string& bytes, bool& whole) {
  constexpr std::size_t fixed = 34, date_at = 14, date_size = 20;
  std::vector<message> out;
  whole = false;
  std::size_t pos = 0;
  for (;;) {
    if (bytes.size() - pos >= 2 && bytes[pos] == 0 && bytes[pos + 1] == 0) {
      whole = pos + 2 == bytes.size();
      return out;
    }
    if (bytes.size() - pos < fixed || bytes[pos] != 2) return out;
    message m;
    m.date = bytes.substr(pos + date_at, date_size);
    std::size_t at = pos + fixed;
    std::string* fields[] = {&m.to, &m.from, &m.subject, &m.text};
    for (std::string* field : fields) {
      const std::size_t nul = bytes.find('\0', at);
      if (nul == std::string::npos) return out;
      *field = bytes.substr(at, nul - at);
      at = nul + 1;
    }
    m.bytes = bytes.substr(pos, at - pos);
    out.push_back(std::move(m));
    pos = at;
  }
}

// The areas the filter lists when it is on: AREAS.BBS as the target sets it
// up (upper case; tags are compared case ignored).
const char* const listed[] = {"FIDOTEST", "A", "LINUX.GENERAL"};

// Whether the filter (on when `filtering`) lets `m` through: netmail
// always; echomail (text beginning "AREA:") when its tag is listed. The tag
// is the rest of that line, up to a CR, LF or ^A, at most 511 bytes of it,
// blanks (space, tab) around it not counted, case ignored.
bool passes(const message& m, bool filtering) {
  if (!filtering || m.text.compare(0, 5, "AREA:") != 0) return true;
  std::string tag = m.text.substr(5, m.text.find_first_of("\r\n\x01", 5) - 5);
  tag.resize(std::min<std::size_t>(tag.size(), 511));
  const std::size_t first = tag.find_first_not_of(" \t");
  if (first == std::string::npos) return false;
  tag = tag.substr(first, tag.find_last_not_of(" \t") - first + 1);
  for (char& c : tag) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (const char* l : listed) {
    if (tag == l) return true;
  }
  return false;
}

// Whether a tosser refuses `m`: a name over 35 bytes, a subject over 71,
// a date that is not 19 characters and its NUL.
bool malformed(const message& m) {
  return m.date.find('\0') != 19 || m.to.size() > 35 || m.from.size() > 35 ||
         m.subject.size() > 71;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::fix_time_zone();
  fuzz::start_console();
  set_area_list({"fidotest", "A", "Linux.General"});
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
  bool written_whole = false;
  const std::vector<message> written = read_messages(out + std::string(2, '\0'), written_whole);
  FUZZ_CHECK(written_whole);
  FUZZ_CHECK(written.size() == static_cast<std::size_t>(totalmsgs));
  std::vector<std::string> got;
  for (const message& m : written) {
    FUZZ_CHECK(body.find(m.bytes) != std::string::npos);
    got.push_back(m.bytes);
  }

  // A well-formed packet loses nothing but what the filter drops and the
  // malformed messages; a copy of a message already taken is dropped too.
  bool whole = false;
  const std::vector<message> sent = read_messages(body, whole);
  if (whole) {
    std::vector<std::string> expected;
    bool fits = true;  // no message larger than the reader takes
    for (const message& m : sent) {
      fits = fits && m.bytes.size() <= static_cast<std::size_t>(maxmsgsize);
      if (passes(m, (control & 1) != 0) && !malformed(m)) expected.push_back(m.bytes);
    }
    if (fits) {
      FUZZ_CHECK(totalmsgsin == static_cast<int32_t>(sent.size()));
      std::sort(expected.begin(), expected.end());
      expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
      std::sort(got.begin(), got.end());
      FUZZ_CHECK(got == expected);
    }
  }
  return 0;
}
