// Eight chains of multiply-and-fold, two per 8-byte word of each 32-byte
// stripe: the chains of `lo` and those of `hi` see the same words under
// different constants, so a difference that one set loses by chance (2^-64)
// the other keeps. Four independent chains per half keep the multiplier busy;
// on a current x86 this runs at several GB/s, and it only ever reads bytes
// that the flush is about to copy to the output anyway.
#include "app/output/digest.h"

#include <cstring>
#include <random>

namespace {

// Odd constants with their bits well spread (from the golden ratio and
// other irrationals); any odd values with no pattern would do.
constexpr uint64_t lo_mul[4] = {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull,
                                0xD6E8FEB86659FD93ull};
constexpr uint64_t hi_mul[4] = {0xA0761D6478BD642Full, 0xE7037ED1A0B428DBull, 0x8EBC6AF09C88C6E3ull,
                                0x589965CC75374CC3ull};
constexpr uint64_t lo_seed[4] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull,
                                 0xA4093822299F31D0ull, 0x082EFA98EC4E6C89ull};
constexpr uint64_t hi_seed[4] = {0x452821E638D01377ull, 0xBE5466CF34E90C6Cull,
                                 0xC0AC29B7C97C50DDull, 0x3F84D5B5B5470917ull};
constexpr uint64_t lo_end = 0x9216D5D98979FB1Bull;  // the length's multipliers
constexpr uint64_t hi_end = 0xD1310BA698DFB5ADull;

// The 128-bit product folded to 64 bits: through the high half every bit of
// the result depends on every bit of `a`.
inline uint64_t fold(uint64_t a, uint64_t k) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * k;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

inline uint64_t word(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);  // one unaligned load; the packets are little-endian
  return v;
}

// The run's key: random bits laid over the starting values of the chains.
struct runkey {
  uint64_t lo[4];
  uint64_t hi[4];
};

const runkey& key() {
  static const runkey k = [] {
    std::random_device random;
    runkey made{};
    for (uint64_t* half : {made.lo, made.hi}) {
      for (int i = 0; i < 4; i++) half[i] = uint64_t{random()} << 32 | random();
    }
    return made;
  }();
  return k;
}

struct chains {
  uint64_t lo[4];
  uint64_t hi[4];

  explicit chains(const runkey& k) {
    for (int i = 0; i < 4; i++) {
      lo[i] = lo_seed[i] ^ k.lo[i];
      hi[i] = hi_seed[i] ^ k.hi[i];
    }
  }

  void stripe(const unsigned char* p) {
    for (int i = 0; i < 4; i++) {
      const uint64_t x = word(p + 8 * i);
      lo[i] = fold(lo[i] ^ x, lo_mul[i]);
      hi[i] = fold(hi[i] ^ x, hi_mul[i]);
    }
  }
};

// The four chains of one half and the length, folded in order: a word
// moved from one chain to another changes the result.
uint64_t finish(const uint64_t (&c)[4], const uint64_t (&mul)[4], uint64_t end, uint64_t size) {
  uint64_t h = fold(size ^ end, end);
  for (int i = 0; i < 4; i++) h = fold(h ^ c[i], mul[(i + 1) % 4]);
  return h;
}

}  // namespace

digesttype digest(const void* data, std::size_t size) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  chains c(key());
  std::size_t left = size;
  for (; left >= 32; left -= 32, p += 32) c.stripe(p);
  if (left > 0) {
    // The last bytes padded with zeros; the length, folded in at the end,
    // keeps "ab" apart from "ab\0".
    unsigned char last[32] = {};
    std::memcpy(last, p, left);
    c.stripe(last);
  }
  digesttype d{finish(c.lo, lo_mul, lo_end, size), finish(c.hi, hi_mul, hi_end, size)};
  if (d.lo == 0 && d.hi == 0) d.lo = 1;
  return d;
}
