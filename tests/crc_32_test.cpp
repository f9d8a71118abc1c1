/*
 * Checks the CRC-32 table and the two functions built on it: crc_str, which takes a string up to
 * its NUL, and crc32_block, which takes a counted block and a start value. Neither inverts its
 * result at the end, so the values expected here are the complements of the usual CRC-32 ones. The
 * table is compared with a bit-by-bit computation, the functions with fixed values.
 */
#include "app/base/crc_32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The table entry as its definition gives it: eight shift-and-XOR steps.
uint32_t bitwise_entry(uint32_t n) {
  // For 128, seven plain shifts bring the set bit down to 1; the eighth step shifts it out and
  // leaves 0xEDB88320, as expected of entry 128.
  for (int k = 0; k < 8; k++) n = (n & 1) ? (n >> 1) ^ 0xEDB88320u : n >> 1;
  return n;
}

TEST(Crc32, TableMatchesPolynomial) {
  EXPECT_EQ(crc_32_tab[0], 0x00000000u);
  EXPECT_EQ(crc_32_tab[1], 0x77073096u);
  EXPECT_EQ(crc_32_tab[128], 0xEDB88320u);
  EXPECT_EQ(crc_32_tab[255], 0x2D02EF8Du);
  // A slip in any literal of the table shows here.
  for (uint32_t n = 0; n < 256; n++) EXPECT_EQ(crc_32_tab[n], bitwise_entry(n)) << "entry " << n;
}

TEST(Crc32, CatalogueValuesFromBothForms) {
  struct Case {
    std::string text;
    uint32_t crc;
  };
  const Case cases[] = {
      {"", 0xFFFFFFFFu},
      {"abc", 0xCADBBE3Du},
      {"123456789", ~0xCBF43926u},
      // Bytes of 0x80 and above count as 128 to 255.
      {"\x80", 0xC0459352u},
      {"\xFF", 0x00FFFFFFu},
      {"\x80\x81\xFE\xFF", 0x7428C4D1u},
      {"\xE9t\xE9", 0x34082BECu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(crc_str(c.text.c_str()), c.crc);
    EXPECT_EQ(crc32_block(c.text.data(), static_cast<int>(c.text.size()), 0xFFFFFFFFu), c.crc);
  }
}

TEST(Crc32, BlockCoversEveryByteValue) {
  std::vector<unsigned char> all(256);
  for (int i = 0; i < 256; i++) all[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(crc32_block(all.data(), 256, 0xFFFFFFFFu), 0xD6FA738Cu);
}

TEST(Crc32, PiecesChainToTheWhole) {
  std::vector<unsigned char> data(1000);
  for (std::size_t i = 0; i < data.size(); i++) data[i] = static_cast<unsigned char>(i * 37 + 11);
  const int n = static_cast<int>(data.size());
  const uint32_t whole = crc32_block(data.data(), n, 0xFFFFFFFFu);
  for (int cut : {0, 1, 57, 500, 999, 1000}) {
    const uint32_t first = crc32_block(data.data(), cut, 0xFFFFFFFFu);
    EXPECT_EQ(crc32_block(data.data() + cut, n - cut, first), whole) << "cut at " << cut;
  }
  // An empty block hands back its start value, which the cuts at 0 and 1000 rely on too.
  EXPECT_EQ(crc32_block(data.data(), 0, 0x12345678u), 0x12345678u);
}

}  // namespace
