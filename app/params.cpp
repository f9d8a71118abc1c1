#include "app/params.h"

#include <cstddef>
#include <cstring>
#include <iterator>

#include "app/vorn.h"

namespace {

// Copies `from` into `to` (`size` bytes) upper-cased: only a to z change, so
// code page 437 letters keep their bytes. False when `from` did not fit; the
// copy is then cut to size - 1 characters.
bool copy_upcased(char* to, std::size_t size, const char* from) {
  std::size_t i = 0;
  for (; i + 1 < size && from[i] != '\0'; i++) to[i] = upcase(from[i]);
  to[i] = '\0';
  return from[i] == '\0';
}

// Switches whose value may follow as an argument of its own ("-d DIR"):
// that argument is the value, never a switch, whatever it begins with (a
// path such as /export/inbound would pass for the /e switch).
constexpr const char* separate[] = {"-D", "/D", "--DIR"};

bool takes_next(const char* arg) {
  char up[8];
  if (!copy_upcased(up, sizeof up, arg)) return false;
  for (const char* s : separate) {
    if (std::strcmp(up, s) == 0) return true;
  }
  return false;
}

int32_t matched;  // index of the argument paramswitch found last

}  // namespace

char* paramswitch(const char* text) {
  static char buf[128];  // upper-cased copy of the argument searched; results point here
  char sw[64];           // upper-cased copy of `text`

  // A switch text that does not fit the copy could only match by its cut
  // prefix, so it matches nothing; this also keeps paramval's step past the
  // switch inside buf.
  if (!copy_upcased(sw, sizeof sw, text)) return nullptr;

  // Entry 0 is the program's path, not an argument: on Linux it begins with
  // '/' and a path such as /export/bin/vorn would pass for the /e switch.
  for (int32_t i = 1; i < _argc && i < static_cast<int32_t>(std::size(_argv)); i++) {
    if (_argv[i] == nullptr) break;
    if (i > 1 && takes_next(_argv[i - 1])) continue;
    // An argument longer than buf is cut; its tail cannot be a switch text.
    copy_upcased(buf, sizeof buf, _argv[i]);
    if (std::strstr(buf, sw) == buf) {
      matched = i;
      return buf;
    }
  }
  return nullptr;
}

char* paramval(const char* text) {
  static char empty[1];  // the empty value; callers only read it
  char* arg = paramswitch(text);
  if (arg == nullptr) {
    empty[0] = '\0';
    return empty;
  }
  char* value = arg + std::strlen(text);
  if (*value == ' ' || *value == '-' || *value == ':' || *value == '=') value++;
  return value;
}

const char* paramvalkept(const char* text) {
  if (paramswitch(text) == nullptr) return nullptr;
  const char* arg = _argv[matched];
  const std::size_t length = std::strlen(text);
  if (arg[length] == '\0' && takes_next(arg)) {
    const bool next = matched + 1 < _argc && matched + 1 < static_cast<int32_t>(std::size(_argv)) &&
                      _argv[matched + 1] != nullptr;
    return next ? _argv[matched + 1] : "";
  }
  const char* value = arg + length;
  if (*value == ' ' || *value == '-' || *value == ':' || *value == '=') value++;
  return value;
}
