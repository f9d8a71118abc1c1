#include "app/bundles/bundleend.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/readback.h"

namespace bundle {

namespace {

constexpr int64_t end_record = 22;  // ZIP's end of central directory, with no comment
constexpr int64_t locator = 20;     // ZIP64's end of central directory locator
constexpr int64_t zip64_record = 56;

unsigned u16(const unsigned char* p) { return p[0] | static_cast<unsigned>(p[1]) << 8; }
uint32_t u32(const unsigned char* p) { return u16(p) | static_cast<uint32_t>(u16(p + 2)) << 16; }
uint64_t u64(const unsigned char* p) { return u32(p) | static_cast<uint64_t>(u32(p + 4)) << 32; }

bool read_exactly(std::FILE* file, int64_t at, void* into, int64_t n) {
  return at >= 0 && dos::read_at(file, at, into, static_cast<std::size_t>(n)) == n;
}

// Where the end of central directory record starts, -1 when the archive
// does not end with one (22 bytes and a comment of up to 65535).
int64_t end_record_at(std::FILE* file, int64_t size) {
  unsigned char last[end_record];
  // Nearly every bundle has no comment: its last 22 bytes tell.
  if (size >= end_record && read_exactly(file, size - end_record, last, end_record) &&
      std::memcmp(last, "PK\5\6", 4) == 0 && u16(last + 20) == 0) {
    return size - end_record;
  }
  const int64_t span = std::min<int64_t>(size, end_record + 65535);
  if (span < end_record) return -1;
  std::vector<unsigned char> tail(static_cast<std::size_t>(span));
  if (!read_exactly(file, size - span, tail.data(), span)) return -1;
  for (int64_t p = span - end_record; p >= 0; p--) {
    const unsigned char* r = tail.data() + p;
    if (std::memcmp(r, "PK\5\6", 4) == 0 && p + end_record + u16(r + 20) == span) {
      return size - span + p;
    }
  }
  return -1;
}

// True when more than `most` central directory signatures stand in `file`
// from `from` to its end.
bool signatures_over(std::FILE* file, int64_t from, int64_t size, unsigned most) {
  static constexpr char sig[] = "PK\1\2";
  std::vector<char> piece(65536 + 3);
  unsigned found = 0;
  std::size_t kept = 0;  // bytes carried over from the piece before
  for (int64_t at = from; at < size;) {
    const long n = dos::read_at(file, at, piece.data() + kept, piece.size() - kept);
    if (n <= 0) return false;
    at += n;
    const std::size_t have = kept + static_cast<std::size_t>(n);
    for (std::size_t i = 0; i + 4 <= have;) {
      const void* p = std::memchr(piece.data() + i, 'P', have - 3 - i);
      if (p == nullptr) break;
      i = static_cast<std::size_t>(static_cast<const char*>(p) - piece.data());
      if (std::memcmp(piece.data() + i, sig, 4) == 0 && ++found > most) return true;
      i++;
    }
    kept = std::min<std::size_t>(3, have);
    std::memmove(piece.data(), piece.data() + have - kept, kept);
  }
  return false;
}

}  // namespace

bool lha_whole(std::FILE* file, int64_t size) {
  int64_t at = 0;
  while (at < size) {
    // Its first 21 bytes: in every level, the sizes, the method and the level.
    unsigned char h[21];
    const long got = dos::read_at(file, at, h, sizeof h);
    if (got <= 0) return false;
    if (h[0] == 0) return at == size - 1;  // the end mark
    if (got < static_cast<long>(sizeof h) || h[2] != '-' || h[3] != 'l' || h[6] != '-') {
      return false;
    }
    int64_t header;
    switch (h[20]) {
      case 0:  // the size of what follows the first two bytes, then the data
        header = h[0] + 2;
        if (header < 24) return false;
        break;
      case 1:  // the same; the extended headers count in the packed size
        header = h[0] + 2;
        if (header < 27) return false;
        break;
      case 2:  // the whole header's size, its extended headers too
        header = u16(h);
        if (header < 26) return false;
        break;
      default:
        return false;
    }
    at += header + u32(h + 7);
  }
  return false;
}

bool zip_whole(std::FILE* file, int64_t size) { return end_record_at(file, size) >= 0; }

bool zip_crowded(std::FILE* file, int64_t size, unsigned most) {
  const int64_t end = end_record_at(file, size);
  unsigned char r[end_record];
  if (end < 0 || !read_exactly(file, end, r, end_record)) return false;
  // The counts, and where a reader looks for the directory: where the
  // record says it starts, or as far before the record as its size says.
  // A field of all ones says "see the ZIP64 end record".
  uint64_t told = 0;
  int64_t from = end;
  for (const unsigned count : {u16(r + 8), u16(r + 10)}) {
    if (count != 0xFFFF) told = std::max<uint64_t>(told, count);
  }
  if (u32(r + 16) != 0xFFFFFFFF) from = std::min<int64_t>(from, u32(r + 16));
  if (u32(r + 12) != 0xFFFFFFFF) from = std::min<int64_t>(from, end - u32(r + 12));
  unsigned char l[locator], z[zip64_record];
  if (end >= locator && read_exactly(file, end - locator, l, locator) &&
      std::memcmp(l, "PK\6\7", 4) == 0 && u64(l + 8) < static_cast<uint64_t>(end) &&
      read_exactly(file, static_cast<int64_t>(u64(l + 8)), z, zip64_record) &&
      std::memcmp(z, "PK\6\6", 4) == 0) {
    const auto record = static_cast<int64_t>(u64(l + 8));
    told = std::max({told, u64(z + 24), u64(z + 32)});
    if (u64(z + 48) < static_cast<uint64_t>(record)) {
      from = std::min(from, static_cast<int64_t>(u64(z + 48)));
    }
    if (u64(z + 40) <= static_cast<uint64_t>(record)) {
      from = std::min(from, record - static_cast<int64_t>(u64(z + 40)));
    }
  } else if (u16(r + 8) == 0xFFFF || u16(r + 10) == 0xFFFF) {
    told = 0xFFFF;  // no ZIP64 record to tell more: as many as the field holds
  }
  if (told > most) return true;
  return signatures_over(file, std::max<int64_t>(from, 0), size, most);
}

}  // namespace bundle
