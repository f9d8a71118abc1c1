// The message reader. The packet is read a chunk at a time into the
// reader's own buffer, and each message is copied once from there into its
// place in the master buffer; the index entry only points into it.
#include "app/merge/reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "app/base/vorn.h"
#include "app/filter/areasbbs.h"
#include "app/filter/dropped.h"
#include "app/filter/filtered.h"
#include "app/merge/damage.h"
#include "app/merge/malformed.h"
#include "app/output/duplicates.h"
#include "app/output/flush.h"
#include "console/vidkit.h"

namespace {

char netmailarea[1] = "";  // the area of every netmail message

// How far copy_strings got.
enum class copied {
  whole,  // through the fourth NUL
  ended,  // end of file or a read error first
  full,   // `room` bytes copied and the message goes on
};

// Where the copy of a message's strings stands; copy_strings goes on from
// there, so that a message can be moved and finished in a fresh buffer.
struct strings_copy {
  long n = 0;        // bytes copied
  int nuls = 0;      // NULs among them
  long subject = 0;  // offsets within the copy: the subject's first byte,
  long text = 0;     //   the text's first byte
};

bool is_line_end(char c) { return c == '\0' || c == '\r' || c == '\n' || c == '\x01'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The packet being read, taken from its stream in chunks: the strings of a
// message are found with memchr over the chunk, not a call per byte. The
// stream's end and its read errors count only once every byte before them
// has been taken, as they would reading byte by byte.
struct source {
  std::FILE* file;
  const char* pos;     // the next byte to take
  const char* end;     // past the last byte read into the chunk
  long start;          // the packet offset at which reading began
  long read = 0;       // bytes read from the stream since
  bool eof = false;    // a byte was wanted after the end of the file
  bool error = false;  // a byte was wanted and the read failed

  bool ended() const { return eof || error; }

  // True when a byte is there to take, reading the next chunk if need be.
  bool fill() {
    if (pos != end) return true;
    if (ended()) return false;
    // The first byte through getc, which tells the end of the file from a
    // stream that cannot be read; the rest with one fread. A short read
    // leaves the end or an error on the stream: nothing more is read then.
    const int c = std::feof(file) || std::ferror(file) ? EOF : std::getc(file);
    if (c == EOF) {
      if (std::ferror(file)) {
        error = true;
      } else {
        eof = true;
      }
      return false;
    }
    chunk[0] = static_cast<char>(c);
    const std::size_t n = 1 + std::fread(chunk + 1, 1, sizeof chunk - 1, file);
    pos = chunk;
    end = chunk + n;
    read += static_cast<long>(n);
    return true;
  }

  // The next byte, or EOF.
  int get() { return fill() ? static_cast<unsigned char>(*pos++) : EOF; }

  // Copies up to `n` bytes to `dest`; returns how many there were.
  std::size_t take(char* dest, std::size_t n) {
    std::size_t got = 0;
    while (got < n && fill()) {
      const std::size_t part = std::min(n - got, static_cast<std::size_t>(end - pos));
      std::memcpy(dest + got, pos, part);
      pos += part;
      got += part;
    }
    return got;
  }

  // The packet offset of the next byte to take.
  long offset() const { return start + read - static_cast<long>(end - pos); }

  static char chunk[0x10000];
};

char source::chunk[0x10000];

// Copies the four NUL-terminated strings of a message (to, from, subject,
// text) from `in` to `dest`, going on from where `c` stands, until `dest`
// holds `room` bytes. This is the reader's inner loop.
copied copy_strings(source& in, char* dest, long room, strings_copy& c) {
  for (;;) {
    if (!in.fill()) return copied::ended;
    if (c.n == room) return copied::full;
    const std::size_t span =
        std::min(static_cast<std::size_t>(in.end - in.pos), static_cast<std::size_t>(room - c.n));
    const char* nul = static_cast<const char*>(std::memchr(in.pos, 0, span));
    const std::size_t part = nul == nullptr ? span : static_cast<std::size_t>(nul - in.pos) + 1;
    std::memcpy(dest + c.n, in.pos, part);
    in.pos += part;
    c.n += static_cast<long>(part);
    if (nul == nullptr) continue;
    c.nuls++;
    if (c.nuls == 2) {
      c.subject = c.n;
    } else if (c.nuls == 3) {
      c.text = c.n;
    } else if (c.nuls == 4) {
      return copied::whole;
    }
  }
}

// Reads past the rest of a message that does not fit, `nuls` of its NULs
// taken already, so that the next message is found where it starts. Returns
// the bytes passed over, or -1 when the stream ends first.
long skip_strings(source& in, int nuls) {
  long n = 0;
  for (;;) {
    if (!in.fill()) return -1;
    const char* nul =
        static_cast<const char*>(std::memchr(in.pos, 0, static_cast<std::size_t>(in.end - in.pos)));
    if (nul == nullptr) {
      n += static_cast<long>(in.end - in.pos);
      in.pos = in.end;
      continue;
    }
    n += static_cast<long>(nul + 1 - in.pos);
    in.pos = nul + 1;
    if (++nuls == 4) return n;
  }
}

// The subject as the sort compares it: past one "Re: " in any letter case,
// then past two digits and a colon.
char* skip_reply_prefixes(char* s) {
  if (upcase(s[0]) == 'R' && upcase(s[1]) == 'E' && s[2] == ':' && s[3] == ' ') s += 4;
  if (is_digit(s[0]) && is_digit(s[1]) && s[2] == ':') s += 3;
  return s;
}

// Splits `s` in place at runs of blanks and colons; stores at most `max`
// tokens and returns how many it stored.
int tokens(char* s, char** out, int max) {
  int n = 0;
  while (n < max) {
    while (*s == ' ' || *s == ':') s++;
    if (*s == '\0') break;
    out[n++] = s;
    while (*s != '\0' && *s != ' ' && *s != ':') s++;
    if (*s != '\0') *s++ = '\0';
  }
  return n;
}

// Month 0 to 11 from its English abbreviation, found as a substring as the
// original lookup did; 0 when absent.
int month_of(const char* token) {
  static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const char* at = std::strstr(months, token);
  return at == nullptr ? 0 : static_cast<int>((at - months) / 3);
}

bool is_weekday(const char* token) {
  static const char* const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  for (const char* day : days) {
    if (std::strcmp(token, day) == 0) return true;
  }
  return false;
}

// Days from 1970-01-01 to the first of month `mon` (0 to 11) of `year`,
// in the proleptic Gregorian calendar.
int64_t days_to_month(int64_t year, int mon) {
  const int64_t m = mon + 1;
  const int64_t y = m <= 2 ? year - 1 : year;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;                            // 0 to 399
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;  // day of the year from March
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;    // 0 to 146096
  return era * 146097 + doe - 719468;
}

// The date key's seconds: the fields read as a UTC time, and fields out of
// their range carried over as mktime does (day 0 is the last of the month
// before, hour 25 one in the morning of the next day, and so on). Only the
// order of the keys matters: the local time zone would change the order at
// most in the hour a clock is put back, and mktime looks at the zone files
// again for every message when TZ is unset.
int64_t seconds_since_epoch(int year, int mon, int mday, int hour, int min, int sec) {
  const int64_t y = static_cast<int64_t>(year) + (mon >= 0 ? mon / 12 : -((11 - mon) / 12));
  const int m = ((mon % 12) + 12) % 12;
  const int64_t days = days_to_month(y, m) + mday - 1;
  return days * 86400 + static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(min) * 60 + sec;
}

}  // namespace

void strcrlfcpy(char* dest, const char* orig) {
  while (!is_line_end(*orig)) *dest++ = *orig++;
  *dest = '\0';
}

void strcrlfncpy(char* dest, const char* orig, std::size_t room) {
  if (room == 0) return;
  for (std::size_t n = 1; n < room && !is_line_end(*orig); n++) *dest++ = *orig++;
  *dest = '\0';
}

uint32_t datekey(const char* ftsc) {
  char buf[49];
  std::strncpy(buf, ftsc, 48);
  buf[48] = '\0';

  char* token[7];
  const int count = tokens(buf, token, 7);
  // FTS-0001's other form, "Mon  1 Jan 86 02:34", is the same fields after
  // a weekday, with seconds only when a writer added them.
  const int first = count > 0 && is_weekday(token[0]) ? 1 : 0;
  const auto field = [&](int k) { return first + k < count ? std::atoi(token[first + k]) : 0; };
  const int mday = field(0);
  const int mon = first + 1 < count ? month_of(token[first + 1]) : 0;
  int year = field(2);
  const int hour = field(3), min = field(4), sec = field(5);
  // Two-digit years: 80 to 99 are 1980 to 1999, 00 to 79 are 2000 to 2079.
  year %= 100;
  if (year < 80) year += 100;
  return static_cast<uint32_t>(seconds_since_epoch(year + 1900, mon, mday, hour, min, sec));
}

namespace {

// The packet ended where a fixed part of `got` bytes, read at `at`, fell
// short. It ends cleanly at its terminator, whatever fewer than 32 bytes
// follow it; anything else is noted as damage.
void fixed_part_short(const source& in, const char* fixed, std::size_t got, long at) {
  if (in.error) {
    note_read_error(in.offset());
  } else if (got == 0) {
    note_no_terminator(at);
  } else if (got < 2 || fixed[0] != 0 || fixed[1] != 0) {
    note_cut(at);
  }
}

// The end of a message that the stream cut short.
void message_cut(const source& in, long at) {
  if (in.error) {
    note_read_error(in.offset());
  } else {
    note_cut(at);
  }
}

// Damage between messages: slides on one byte at a time until the fixed
// part at `fidobuf` starts with the message type 2. The stretch skipped is
// shown once, as the line that a line per byte skipped would have left on
// the screen. False when the packet ends first.
bool resynchronise(source& in, char* fidobuf) {
  if (fidobuf[0] == 2) return true;
  long rsfrom = -1;  // the first junk byte
  long here = -1;    // the first byte of the fixed part rejected last
  while (fidobuf[0] != 2 && !in.ended()) {
    if (rsfrom < 0) {
      rsfrom = in.offset() - static_cast<long>(pktmsgfixedsize);
      here = rsfrom;
    } else {
      here++;
    }
    std::memmove(fidobuf, fidobuf + 1, pktmsgfixedsize - 1);
    fidobuf[pktmsgfixedsize - 1] = static_cast<char>(in.get());
  }
  if (rsfrom < 0) return false;  // ended before a byte was skipped
  cprintf("Resynchronizing (grunged pkt?): from %lu to %lu\r", static_cast<unsigned long>(rsfrom),
          static_cast<unsigned long>(here));
  const bool found = fidobuf[0] == 2;
  if (found) cprintf("\r\n");
  // Without a message start, the rest of the file is junk.
  note_junk(rsfrom, found ? here : in.offset() - 1);
  if (!in.ended()) return true;
  // The start found has less than a fixed part after it.
  if (found) message_cut(in, here + 1);
  return false;
}

// Reads at most one message from `in` into the master buffer at `fidobuf`,
// the next free place, and indexes it unless the filter drops it. A message
// that does not fit the room left is moved to the start of the buffer once
// the buffer's messages are flushed; one that does not fit the whole buffer
// is passed over and reported.
void getmessage(source& in, char* fidobuf) {
  const long at = in.offset();
  const std::size_t got = in.take(fidobuf, pktmsgfixedsize);
  if (got < pktmsgfixedsize) {
    fixed_part_short(in, fidobuf, got, at);
    return;
  }
  if (!resynchronise(in, fidobuf)) return;
  const long start = in.offset() - static_cast<long>(pktmsgfixedsize);

  totalmsgsin++;

  char* const blockend = masterbuf + mastersize + maxmsgsize;
  strings_copy c;
  copied result =
      copy_strings(in, fidobuf + pktmsgfixedsize, blockend - fidobuf - pktmsgfixedsize, c);
  if (result == copied::full && msgcount > 0) {
    const std::size_t have = pktmsgfixedsize + static_cast<std::size_t>(c.n);
    dump_memory();
    if (writefailed) return;
    std::memmove(masterbuf, fidobuf, have);
    fidobuf = masterbuf;
    result = copy_strings(in, fidobuf + pktmsgfixedsize, blockend - fidobuf - pktmsgfixedsize, c);
  }
  if (result == copied::full) {
    const long rest = skip_strings(in, c.nuls);
    if (rest < 0) {
      message_cut(in, start);
      return;
    }
    const long size = static_cast<long>(pktmsgfixedsize) + c.n + rest;
    cprintf("* Message of %ld bytes at offset %ld is larger than the buffer: not merged\r\n", size,
            start);
    note_too_long(start, size);
    return;
  }
  if (result == copied::ended) {
    message_cut(in, start);
    return;
  }
  // Before the filter: a message no tosser takes goes to no output at all.
  const fieldfault fault = check_fields(fidobuf, c.subject, c.text);
  if (fault.field != nullptr) {
    refuse_malformed(start, fault);
    return;
  }

  msgpointer& entry = msgptr[msgcount];
  entry.buffer = fidobuf;
  entry.size = static_cast<int32_t>(pktmsgfixedsize + static_cast<std::size_t>(c.n));
  char* strings = fidobuf + pktmsgfixedsize;
  char* body = strings + c.text;
  if (std::strncmp(body, "AREA:", 5) == 0) {
    char* tag = body + 5;
    if (totalareas != 0) {
      char key[maxareatag + 1];
      strcrlfncpy(key, tag, sizeof key);
      if (!area_listed(key)) {
        // Dropped: the next message takes its place.
        note_dropped(key);
        filtered_keep(fidobuf, static_cast<std::size_t>(entry.size));
        return;
      }
    }
    entry.area = tag;
  } else {
    entry.area = netmailarea;
  }

  entry.subject = skip_reply_prefixes(strings + c.subject);
  entry.datetime = datekey(fidobuf + offsetof(pktmsgtype, datetime));
  if (already_taken(entry)) return;  // a copy: the next message takes its place
  msgcount++;
}

}  // namespace

void getmessages(std::FILE* file) {
  damage_reset();
  const long start = std::ftell(file);
  source in{file, source::chunk, source::chunk, start < 0 ? 0 : start};
  while (!in.ended() && !writefailed) {
    char* next = masterbuf;
    if (msgcount > 0) next = msgptr[msgcount - 1].buffer + msgptr[msgcount - 1].size;
    const long offset = next - masterbuf;
    if (msgcount < MAXPTRS && offset < mastersize) {
      getmessage(in, next);
    } else {
      dump_memory();
    }
  }
}
