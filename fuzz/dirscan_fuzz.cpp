// The directory scan over packet files of arbitrary bytes.
//
// Each input is written three times into an otherwise empty directory: as
// it is, with the creation date bytes changed, and with the originating node
// changed; then the scan builds the table from the directory as it does at
// the start of a run.
//
// Beyond not crashing: a file is taken in exactly when it is larger than an
// empty packet and its header says type 2; the date bytes never change the
// signature, and a changed node always does.
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/base/simulate.h"
#include "app/base/vorn.h"
#include "app/scan/dirscan.h"
#include "fuzz/fuzz_support.h"
#include "platform/dosmem.h"

namespace {

const char* const names[] = {"0000f001.pkt", "0000f002.pkt", "0000f003.pkt"};

// The table entry of base name `base`, or null.
const dirfiletype* entry_of(const char* base) {
  for (int32_t i = 0; i < totaldirfiles; i++) {
    if (strcasecmp(dirfiles[i].name, base) == 0) return &dirfiles[i];
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::start_console();
  fuzz::enter_temp_dir("dirscan");
  std::strcpy(pkte, "PKT");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<uint8_t> bytes[3] = {{data, data + size}, {data, data + size}, {data, data + size}};
  // Bytes 8 to 15 are masked in every header type; byte 0 in none.
  for (std::size_t i = 8; i < 16 && i < size; i++) bytes[1][i] ^= 0xA5;
  if (size > 0) bytes[2][0] ^= 0x01;
  for (int i = 0; i < 3; i++) fuzz::write_file(names[i], bytes[i].data(), size);

  dpmi::configure();
  sim_inityet = 0;
  dirfiles = nullptr;
  totaldirfiles = 0;
  getdirfiles();

  const bool packet =
      size > static_cast<std::size_t>(emptypktsize) && data[18] == 2 && data[19] == 0;
  FUZZ_CHECK(totaldirfiles == (packet ? 3 : 0));
  if (packet) {
    const dirfiletype* as_is = entry_of("0000F001");
    const dirfiletype* redated = entry_of("0000F002");
    const dirfiletype* other = entry_of("0000F003");
    FUZZ_CHECK(as_is && redated && other);
    FUZZ_CHECK(as_is->crc == redated->crc);
    FUZZ_CHECK(as_is->crc != other->crc);
    pktheadertype header;
    std::memcpy(&header, data, sizeof header);
    FUZZ_CHECK(as_is->crc == header_signature(header));
  } else {
    FUZZ_CHECK(dirfiles == nullptr);
  }
  return 0;
}
