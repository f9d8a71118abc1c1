// The date key over arbitrary DateTime texts.
//
// The key is taken from the 20-byte DateTime field, and a text without a NUL
// runs on into the names that follow it, for at most 48 bytes. An input of
// 48 bytes or more is therefore handed over without a NUL, in a block of
// exactly its size, so a read past those 48 bytes is caught.
//
// Beyond not crashing: the key is a function of the first 48 bytes up to a
// NUL, and a well-formed FTS-0001 date orders like the time it names.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/merge/reader.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::fix_time_zone();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<char> text(data, data + size);
  if (size < 48) text.push_back('\0');
  const uint32_t key = datekey(text.data());

  // The same text cut at 48 bytes, or at its NUL, gives the same key.
  char cut[49] = {};
  std::strncpy(cut, text.data(), 48);
  FUZZ_CHECK(datekey(cut) == key);

  // A plain date built from the input's first bytes sorts with the time:
  // one second later is a larger key.
  if (size >= 6) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const unsigned day = 1 + data[0] % 28, month = data[1] % 12, year = data[2] % 100;
    const unsigned hour = data[3] % 24, minute = data[4] % 60, second = data[5] % 59;
    char early[32], late[32];
    std::snprintf(early, sizeof early, "%02u %s %02u  %02u:%02u:%02u", day, months[month], year,
                  hour, minute, second);
    std::snprintf(late, sizeof late, "%02u %s %02u  %02u:%02u:%02u", day, months[month], year, hour,
                  minute, second + 1);
    FUZZ_CHECK(datekey(early) < datekey(late));
  }
  return 0;
}
