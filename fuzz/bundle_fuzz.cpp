// Bundles of arbitrary bytes, read as the unpack phase reads a ZIP bundle:
// its kind and end record, the survey of its headers, then its packet
// members inflated twice, through the extractor's stream and ahead into
// memory (in one call per member where the archive is plain).
//
// Beyond not crashing: both ways give the same members, byte for byte, and
// end the same way: damage, a limit or a member that is no packet.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/bundles/bundlearchive.h"
#include "app/bundles/bundleinflate.h"
#include "fuzz/fuzz_support.h"

namespace {

struct string_sink : bundle::sink {
  std::string bytes;
  bool put(const void* data, std::size_t n) override {
    bytes.append(static_cast<const char*>(data), n);
    return true;
  }
};

// The members one way: their bytes, then how it ended (a code and the stop).
std::vector<std::string> members_of(bundle::members& from, std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t k = 0; k < count; k++) {
    string_sink m;
    int64_t written = 0;
    const int r = from.next(m, written);
    if (r != 0) {
      out.push_back("end " + std::to_string(r) + " " + from.stop());
      break;
    }
    FUZZ_CHECK(static_cast<std::size_t>(written) == m.bytes.size());
    out.push_back(m.bytes);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::start_console();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::FILE* f = std::tmpfile();
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fflush(f);
  const bundle::kind kind = bundle::kind_of(data, size);
  if (kind == bundle::kind::zip || kind == bundle::kind::lha) {
    const bool whole = bundle::complete(f, kind);
    const bundle::survey s = bundle::survey_of(f, kind, whole, "PKT", false);
    if (s.what == bundle::survey::take) {
      const auto bundlesize = static_cast<int64_t>(size);
      bundle::extractor x(f, kind, whole, bundlesize);
      const std::vector<std::string> streamed = members_of(x, s.packets.size());
      bundle::ahead inflater;
      if (auto early = inflater.take(inflater.queue(f, kind, whole, bundlesize, s))) {
        FUZZ_CHECK(members_of(*early, s.packets.size()) == streamed);
      }
    }
  }
  std::fclose(f);
  return 0;
}
