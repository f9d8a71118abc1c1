// The switches over arbitrary command lines.
//
// Input: the arguments, separated by NUL bytes; entry 0 is the program's
// path. As the program captures them, at most 50 entries are filled while
// the count says how many there were.
//
// The help switches end the program through exit, and so do an unknown
// "--" argument, an extension holding a path separator or naming the
// program's own files, a --dir with no directory, and a --wait that is no
// number of seconds; the switch lookup is asked first, and such command
// lines are passed over (the tests run those through the binary).
//
// Beyond not crashing: pkte is an upper-case extension ended within its 80
// bytes, free of path separators, and equals the value of the last switch
// form given (PKT when none or an empty one), less one leading dot, when
// that value fits.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/params.h"
#include "app/vorn.h"
#include "fuzz/fuzz_support.h"

namespace {

bool ends_the_program() {
  // An unknown "--" argument ends it with exit code 2 before anything else.
  constexpr const char* known[] = {"--dir=",    "--wait=", "--keep-filtered", "--keep-duplicates",
                                   "--dry-run", "--quiet", "--help",          "--version"};
  if (unknown_switch(known) != nullptr) return true;
  for (const char* sw : {"/?", "-?", "-h", "--help", "--version"}) {
    if (paramswitch(sw) != nullptr) return true;
  }
  const char* form = paramswitch("-e") != nullptr ? "-e" : "/e";
  std::string ext = paramval(form);
  if (ext.find('/') != std::string::npos) return true;
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  for (const char* own : {"KLL", "NEW", "BAD", "FLT"}) {
    if (ext == own) return true;
  }
  // The first form of --dir given, when it has no directory after it.
  for (const char* form : {"--dir", "-d", "/d"}) {
    const char* dir = paramvalkept(form);
    if (dir == nullptr) continue;
    if (*dir == '\0') return true;
    break;
  }
  if (paramswitch("--wait") != nullptr) {
    const std::string seconds = paramval("--wait");
    if (seconds.empty() || seconds.size() > 5) return true;
    for (const char c : seconds) {
      if (c < '0' || c > '9') return true;
    }
    if (std::stol(seconds) > 86400) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::start_console();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static char program[] = "/usr/bin/vorn";
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; i++) {
    if (i == size || data[i] == 0) {
      args.emplace_back(reinterpret_cast<const char*>(data) + start, i - start);
      start = i + 1;
    }
  }
  std::memset(_argv, 0, sizeof _argv);
  _argv[0] = program;
  for (std::size_t i = 0; i < args.size() && i + 1 < 50; i++) _argv[i + 1] = args[i].data();
  _argc = static_cast<int32_t>(args.size() + 1);
  if (ends_the_program()) return 0;

  // What the last switch form given says, upper-cased, separator skipped.
  std::string expected;
  for (const char* form : {"/e", "-e"}) {
    if (paramswitch(form) != nullptr) expected = paramval(form);
  }
  std::memset(pkte, 0x55, sizeof pkte);
  getoptions();

  const std::size_t length = strnlen(pkte, sizeof pkte);
  FUZZ_CHECK(length < sizeof pkte);
  FUZZ_CHECK(std::strchr(pkte, '/') == nullptr);
  for (std::size_t i = 0; i < length; i++) FUZZ_CHECK(pkte[i] < 'a' || pkte[i] > 'z');
  if (expected.empty()) expected = "PKT";
  if (expected[0] == '.') expected.erase(0, 1);
  if (expected.size() < sizeof pkte - 1) {
    FUZZ_CHECK(expected == pkte);
  }
  return 0;
}
