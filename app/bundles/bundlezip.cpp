#include "app/bundles/bundlezip.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "app/base/vorn.h"
#include "app/bundles/bundlearchive.h"
#include "platform/readback.h"

namespace bundle {

namespace {

constexpr int64_t end_record = 22;    // the end of central directory, with no comment
constexpr int64_t dir_header = 46;    // a central directory entry before its name
constexpr int64_t local_header = 30;  // a member's own header before its name
constexpr int64_t most_directory = int64_t{4} << 20;

unsigned u16(const unsigned char* p) { return p[0] | static_cast<unsigned>(p[1]) << 8; }
uint32_t u32(const unsigned char* p) { return u16(p) | static_cast<uint32_t>(u16(p + 2)) << 16; }

// A file member as the central directory tells it.
struct member {
  std::string raw;   // as stored
  std::string name;  // '\' read as '/', as the survey reads it
  int64_t local;     // where its own header starts
  int64_t packed;
  int64_t size;
  uint32_t crc;
  unsigned method;  // 0 stored, 8 deflated
};

bool read_exactly(std::FILE* file, int64_t at, void* into, int64_t n) {
  return dos::read_at(file, at, into, static_cast<std::size_t>(n)) == n;
}

// The file members of the central directory of `file`, by where they start;
// false when the archive is not plain.
bool file_members(std::FILE* file, int64_t size, std::vector<member>& out, int64_t& dirstart) {
  unsigned char end[end_record];
  if (size < end_record || !read_exactly(file, size - end_record, end, end_record) ||
      std::memcmp(end, "PK\5\6", 4) != 0) {
    return false;
  }
  const unsigned count = u16(end + 10);
  const int64_t dirsize = u32(end + 12);
  dirstart = u32(end + 16);
  // One disk, every entry on it, no ZIP64 marks, the directory just before
  // the end record.
  // A directory of more entries than a run takes is none to read whole.
  if (u16(end + 4) != 0 || u16(end + 6) != 0 || u16(end + 8) != count || count == 0xFFFF ||
      count > max_members || dirstart + dirsize != size - end_record || dirsize > most_directory) {
    return false;
  }
  std::vector<unsigned char> dir(static_cast<std::size_t>(dirsize));
  if (!read_exactly(file, dirstart, dir.data(), dirsize)) return false;
  int64_t at = 0;
  for (unsigned i = 0; i < count; i++) {
    if (at + dir_header > dirsize || std::memcmp(&dir[at], "PK\1\2", 4) != 0) return false;
    const unsigned char* h = &dir[at];
    const int64_t n = u16(h + 28), extra = u16(h + 30), comment = u16(h + 32);
    if (at + dir_header + n + extra + comment > dirsize) return false;
    const std::string raw(reinterpret_cast<const char*>(h + dir_header),
                          static_cast<std::size_t>(n));
    std::string name = raw;
    std::replace(name.begin(), name.end(), '\\', '/');
    at += dir_header + n + extra + comment;
    const int64_t packed = u32(h + 20), unpacked = u32(h + 24), local = u32(h + 42);
    if (!name.empty() && name.back() == '/') {
      if (unpacked != 0) return false;
      continue;  // a directory: the survey passes over it too
    }
    const unsigned flags = u16(h + 8), method = u16(h + 10);
    if ((flags & 1) != 0 || (method != 0 && method != 8) || packed == 0xFFFFFFFF ||
        unpacked == 0xFFFFFFFF || local == 0xFFFFFFFF || unpacked > plain_member_limit ||
        packed > plain_member_limit * 2) {
      return false;
    }
    out.push_back({raw, name, local, packed, unpacked, u32(h + 16), method});
  }
  if (at != dirsize) return false;
  std::sort(out.begin(), out.end(),
            [](const member& a, const member& b) { return a.local < b.local; });
  return true;
}

struct decompressor_free {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

}  // namespace

bool inflate_plain_zip(std::FILE* file, int64_t size, const std::vector<std::string>& names,
                       const std::vector<int64_t>& sizes,
                       const std::function<bool(const unsigned char*, std::size_t)>& keep) {
  std::vector<member> members;
  int64_t dirstart = 0;
  if (!file_members(file, size, members, dirstart) || members.size() != names.size() ||
      sizes.size() != names.size()) {
    return false;
  }
  for (std::size_t i = 0; i < members.size(); i++) {
    if (members[i].name != names[i] || members[i].size != sizes[i]) return false;
  }
  const std::unique_ptr<libdeflate_decompressor, decompressor_free> inflater(
      libdeflate_alloc_decompressor());
  if (!inflater) return false;
  std::vector<unsigned char> own, packed, bytes;
  int64_t after = 0;  // where the member before ended
  int64_t total = 0;
  for (const member& m : members) {
    if (m.size <= emptypktsize) return false;  // no packet: the stream says so in its words
    // The member's own header, with the name the central directory gives
    // it, must say what the central directory says: its method and name,
    // and its CRC and sizes there or in the descriptor after it.
    const auto n = static_cast<int64_t>(m.raw.size());
    own.resize(static_cast<std::size_t>(local_header + n));
    if (m.local < after || !read_exactly(file, m.local, own.data(), local_header + n) ||
        std::memcmp(own.data(), "PK\3\4", 4) != 0 || u16(&own[8]) != m.method ||
        u16(&own[26]) != n ||
        !std::equal(m.raw.begin(), m.raw.end(), own.begin() + local_header,
                    [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; })) {
      return false;
    }
    const int64_t data = m.local + local_header + n + u16(&own[28]);
    after = data + m.packed;
    const unsigned char* said = &own[14];
    unsigned char descriptor[16];
    if ((u16(&own[6]) & 8) != 0) {
      // 12 bytes, or 16 with the signature some writers put first.
      const int64_t room = std::min<int64_t>(16, dirstart - after);
      if (room < 12 || !read_exactly(file, after, descriptor, room)) return false;
      const bool signed_ = room == 16 && std::memcmp(descriptor, "PK\7\b", 4) == 0;
      said = descriptor + (signed_ ? 4 : 0);
      after += signed_ ? 16 : 12;
    }
    if (u32(said) != m.crc || u32(said + 4) != m.packed || u32(said + 8) != m.size ||
        after > dirstart) {
      return false;
    }
    packed.resize(static_cast<std::size_t>(m.packed));
    bytes.resize(static_cast<std::size_t>(m.size));
    if (!read_exactly(file, data, packed.data(), m.packed)) return false;
    if (m.method == 0) {
      if (m.packed != m.size) return false;
      std::copy(packed.begin(), packed.end(), bytes.begin());
    } else if (libdeflate_deflate_decompress(inflater.get(), packed.data(), packed.size(),
                                             bytes.data(), bytes.size(),
                                             nullptr) != LIBDEFLATE_SUCCESS) {
      return false;
    }
    total += m.size;
    if (libdeflate_crc32(0, bytes.data(), bytes.size()) != m.crc ||
        total > size * expansion_limit || !packet_start(bytes.data(), bytes.size()) ||
        !keep(bytes.data(), bytes.size())) {
      return false;
    }
  }
  return true;
}

}  // namespace bundle
