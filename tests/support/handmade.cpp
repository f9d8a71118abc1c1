#include "tests/support/handmade.h"

#include <libdeflate.h>

#include "tests/support/inbound.h"
#include "tools/pktwriter.h"

namespace testing_support {
namespace {

void put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

void set16(std::string& out, std::size_t at, unsigned v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

std::uint32_t crc32_of(const std::string& bytes, std::uint32_t crc = 0) {
  return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

// LHA's CRC-16: reflected, polynomial 0xA001, from 0.
unsigned crc16(const std::string& bytes) {
  unsigned crc = 0;
  for (const char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int i = 0; i < 8; i++) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

// An extended header's type and data; in the archive each is followed by
// the size of the next (0 after the last).
struct extended {
  unsigned char type;
  std::string data;
};

// The chain of extended headers after the size of the first, which the
// base header ends with.
std::string chain(const std::vector<extended>& exts) {
  std::string out;
  for (std::size_t i = 0; i < exts.size(); i++) {
    out += static_cast<char>(exts[i].type);
    out += exts[i].data;
    put16(out, i + 1 < exts.size() ? static_cast<unsigned>(exts[i + 1].data.size() + 3) : 0);
  }
  return out;
}

std::string lha_member(const bundle_member& m, int level, bool more) {
  const auto size = static_cast<std::uint32_t>(m.bytes.size());
  std::vector<extended> exts;
  if (level == 2) {
    exts.push_back({0x00, std::string(2, '\0')});  // the header's CRC, below
    exts.push_back({0x01, m.name});                // the name
  }
  if (more) {
    exts.push_back({0x3F, "Mail for the node"});         // a comment
    exts.push_back({0x50, std::string("\xA4\x81", 2)});  // the mode, 0100644
  }
  const std::string rest = chain(exts);
  const unsigned first = exts.empty() ? 0 : static_cast<unsigned>(exts[0].data.size() + 3);
  std::string h;
  if (level == 2) {
    put16(h, 0);  // the whole header's size, below
    h += "-lh0-";
    put32(h, size);
    put32(h, size);
    put32(h, 1796119200);  // the time, as Unix tells it
    h += '\x20';
    h += '\x02';
    put16(h, crc16(m.bytes));
    h += 'U';
    put16(h, first);
    h += rest;
    // The low byte of a header's size is never 0: that is the end mark.
    if ((h.size() & 0xFF) == 0) h += '\0';
    set16(h, 0, static_cast<unsigned>(h.size()));
    set16(h, 27, crc16(h));  // over the header with the CRC's place 0
    return h + m.bytes;
  }
  h += std::string(2, '\0');  // the base header's size and checksum, below
  h += "-lh0-";
  put32(h, size + static_cast<std::uint32_t>(rest.size()));  // level 1: with its extensions
  put32(h, size);
  put32(h, 0x5A8C5000);  // the time, as DOS tells it
  h += '\x20';
  h += static_cast<char>(level);
  h += static_cast<char>(m.name.size());
  h += m.name;
  put16(h, crc16(m.bytes));
  if (level == 1) {
    h += 'U';
    put16(h, first);
  }
  h[0] = static_cast<char>(h.size() - 2);
  unsigned sum = 0;
  for (std::size_t i = 2; i < h.size(); i++) sum += static_cast<unsigned char>(h[i]);
  h[1] = static_cast<char>(sum & 0xFF);
  return h + (level == 1 ? rest : "") + m.bytes;
}

// Writes deflate's bits, the first in the lowest bit of a byte.
struct bits {
  std::string out;
  std::uint64_t at = 0;  // bits written
  void put(unsigned value, int n) {
    for (int i = 0; i < n; i++, at++) {
      if (at / 8 >= out.size()) out += '\0';
      if (((value >> i) & 1) != 0) out[at / 8] = static_cast<char>(out[at / 8] | (1 << (at % 8)));
    }
  }
  // A Huffman code: its first bit first.
  void code(unsigned value, int n) {
    for (int i = n - 1; i >= 0; i--) put((value >> i) & 1, 1);
  }
  void zeros(std::uint64_t n) {
    at += n;
    out.resize(static_cast<std::size_t>((at + 7) / 8), '\0');
  }
};

// A deflate stream of `header` and then `zeros` zero bytes (one, then a
// multiple of 258): a stored block, then one block whose codes give the
// match of 258 bytes one bit and its distance of 1 another, two bits for
// 258 bytes, as a deflater at its best writes them.
std::string deflated_zeros(const std::string& header, std::uint64_t matches) {
  std::string out(1, '\0');  // not the last block, stored
  put16(out, static_cast<unsigned>(header.size()));
  put16(out, ~static_cast<unsigned>(header.size()) & 0xFFFF);
  out += header;
  bits b;
  b.put(1, 1);   // the last block
  b.put(2, 2);   // its own codes
  b.put(29, 5);  // 286 literal/length codes
  b.put(0, 5);   // 1 distance code
  b.put(14, 4);  // 18 code length codes, in their order:
  const int order[18] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
  for (const int symbol : order) b.put(symbol == 18 ? 1 : symbol == 1 || symbol == 2 ? 2 : 0, 3);
  // Lengths: literal 0 two bits, 1 to 255 none, end of block two, 257 to
  // 284 none, 285 (a length of 258) one; distance 0 (of 1) one. Code
  // length 18 is "0", 1 is "10", 2 is "11".
  b.code(3, 2);
  b.code(0, 1);
  b.put(138 - 11, 7);
  b.code(0, 1);
  b.put(117 - 11, 7);
  b.code(3, 2);
  b.code(0, 1);
  b.put(28 - 11, 7);
  b.code(2, 2);
  b.code(2, 2);
  b.code(2, 2);          // literal 0 is "10"
  b.zeros(2 * matches);  // 285 is "0", distance 0 is "0"
  b.code(3, 2);          // end of block, "11"
  return out + b.out;
}

void local_header(std::string& out, const std::string& name, unsigned flags, unsigned method,
                  std::uint32_t crc, std::uint32_t packed, std::uint32_t size) {
  out += std::string("PK\3\4", 4);
  put16(out, 20);
  put16(out, flags);
  put16(out, method);
  put32(out, 0x5A8C5000);  // time and date, as DOS tells them
  put32(out, crc);
  put32(out, packed);
  put32(out, size);
  put16(out, static_cast<unsigned>(name.size()));
  put16(out, 0);
  out += name;
}

}  // namespace

std::string lha_archive(const std::vector<bundle_member>& members, int level, bool extended) {
  std::string out;
  for (const bundle_member& m : members) out += lha_member(m, level, extended);
  return out + std::string(1, '\0');
}

std::string crowded_zip(const std::vector<bundle_member>& locals, std::size_t entries, bool zip64,
                        std::size_t told) {
  std::string out;
  std::vector<std::string> central;
  for (const bundle_member& m : locals) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto size = static_cast<std::uint32_t>(m.bytes.size());
    const std::uint32_t crc = crc32_of(m.bytes);
    local_header(out, m.name, 0, 0, crc, size, size);
    out += m.bytes;
    std::string e("PK\1\2", 4);
    put16(e, 0x031E);  // made on Unix
    put16(e, 20);
    put16(e, 0);
    put16(e, 0);
    put32(e, 0x5A8C5000);
    put32(e, crc);
    put32(e, size);
    put32(e, size);
    put16(e, static_cast<unsigned>(m.name.size()));
    put32(e, 0);  // no extra field, no comment
    put32(e, 0);  // disk 0, no internal attributes
    put32(e, 0100644u << 16);
    put32(e, offset);
    e += m.name;
    central.push_back(e);
  }
  const std::size_t start = out.size();
  out.reserve(start + entries * central.back().size() + 200);
  for (std::size_t i = 0; i < entries; i++) out += central[std::min(i, central.size() - 1)];
  const std::uint64_t dirsize = out.size() - start;
  const std::uint64_t count = told != 0 ? told : entries;
  if (zip64) {
    const std::uint64_t record = out.size();
    out += std::string("PK\6\6", 4);
    put64(out, 44);
    put16(out, 0x031E);
    put16(out, 45);
    put64(out, 0);  // this disk and the directory's
    put64(out, count);
    put64(out, count);
    put64(out, dirsize);
    put64(out, start);
    out += std::string("PK\6\7", 4);
    put32(out, 0);
    put64(out, record);
    put32(out, 1);
  }
  out += std::string("PK\5\6", 4);
  put32(out, 0);
  const unsigned short16 = zip64 ? 0xFFFF : static_cast<unsigned>(count);
  put16(out, short16);
  put16(out, short16);
  put32(out, static_cast<std::uint32_t>(dirsize));
  put32(out, static_cast<std::uint32_t>(start));
  put16(out, 0);
  return out;
}

cut_bomb_bundle cut_bomb(std::uint64_t bomb_size) {
  cut_bomb_bundle b;
  std::vector<pkt::message> before;
  for (int i = 0; i < 3; i++)
    before.push_back(echo("FIDOTEST", numbered("Before the cut bomb ", i)));
  b.packet = pkt::packet_bytes(pkt::header(), before);
  const std::string header = pkt::packet_bytes(pkt::header(), {}, false);
  const std::uint64_t matches = (bomb_size - header.size() - 1) / 258;
  b.bomb_size = header.size() + 1 + 258 * matches;
  b.deflated = deflated_zeros(header, matches);

  std::uint32_t crc = crc32_of(header);
  const std::string zeros(1 << 20, '\0');
  for (std::uint64_t left = b.bomb_size - header.size(); left > 0;) {
    const std::size_t n = left < zeros.size() ? static_cast<std::size_t>(left) : zeros.size();
    crc = libdeflate_crc32(crc, zeros.data(), n);
    left -= n;
  }
  const auto size = static_cast<std::uint32_t>(b.packet.size());
  local_header(b.bytes, "1.PKT", 0, 0, crc32_of(b.packet), size, size);
  b.bytes += b.packet;
  local_header(b.bytes, "BOMB.PKT", 8, 8, 0, 0, 0);  // its sizes after its data
  b.bytes += b.deflated;
  b.bytes += std::string("PK\7\10", 4);
  put32(b.bytes, crc);
  put32(b.bytes, static_cast<std::uint32_t>(b.deflated.size()));
  put32(b.bytes, static_cast<std::uint32_t>(b.bomb_size));
  b.bytes += std::string("PK\3\4\x14\0\0\0", 8);  // the next member, cut
  return b;
}

}  // namespace testing_support
