#include "app/options/params.h"

#include <cstddef>
#include <cstring>
#include <iterator>
#include <span>

#include "app/base/vorn.h"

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

// Switches whose value may follow as an argument of its own ("-d DIR",
// "--then COMMAND"): that argument is the value, never a switch, whatever
// it begins with (a path such as /export/inbound would pass for the /e
// switch).
constexpr const char* separate[] = {"-D", "/D", "--DIR", "--THEN"};

bool takes_next(const char* arg) {
  char up[8];
  if (!copy_upcased(up, sizeof up, arg)) return false;
  for (const char* s : separate) {
    if (std::strcmp(up, s) == 0) return true;
  }
  return false;
}

int32_t matched;  // index of the argument paramswitch found last

// Whether the upper-cased argument `arg` is the switch `sw` (upper-cased). A
// switch of the form "--name" is known only by its whole name, alone or
// followed by '=' and a value: by a prefix, "--dirty" would pass for
// "--dir" and "--dry-runX" for "--dry-run". Any other switch matches the
// arguments that begin with it.
bool is_switch(const char* arg, const char* sw) {
  const std::size_t length = std::strlen(sw);
  if (std::strncmp(arg, sw, length) != 0) return false;
  if (std::strncmp(sw, "--", 2) != 0) return true;
  return arg[length] == '\0' || arg[length] == '=';
}

// The arguments searched for switches: from entry 1 (entry 0 is the
// program's path, which on Linux begins with '/' and would pass for the /e
// switch) to the first empty entry, less the values that follow a switch of
// `separate`. Calls `each` with the upper-cased copy of each until it
// returns true; that argument's index, or -1.
template <typename F>
int32_t search_arguments(char (&buf)[128], F each) {
  for (int32_t i = 1; i < _argc && i < static_cast<int32_t>(std::size(_argv)); i++) {
    if (_argv[i] == nullptr) break;
    if (i > 1 && takes_next(_argv[i - 1])) continue;
    // An argument longer than buf is cut; its tail cannot be a switch text.
    copy_upcased(buf, sizeof buf, _argv[i]);
    if (each(buf)) return i;
  }
  return -1;
}

}  // namespace

char* paramswitch(const char* text) {
  static char buf[128];  // upper-cased copy of the argument searched; results point here
  char sw[64];           // upper-cased copy of `text`

  // A switch text that does not fit the copy could only match by its cut
  // prefix, so it matches nothing; this also keeps paramval's step past the
  // switch inside buf.
  if (!copy_upcased(sw, sizeof sw, text)) return nullptr;

  const int32_t i = search_arguments(buf, [&](const char* arg) { return is_switch(arg, sw); });
  if (i < 0) return nullptr;
  matched = i;
  return buf;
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

const char* unknown_switch(std::span<const char* const> known) {
  char buf[128];
  const int32_t i = search_arguments(buf, [&](const char* arg) {
    if (std::strncmp(arg, "--", 2) != 0) return false;
    for (const char* name : known) {
      char sw[64];
      if (!copy_upcased(sw, sizeof sw, name)) continue;
      const std::size_t length = std::strlen(sw);
      if (length > 0 && sw[length - 1] == '=') {
        sw[length - 1] = '\0';
        if (is_switch(arg, sw)) return false;
      } else if (std::strcmp(arg, sw) == 0) {
        return false;
      }
    }
    return true;
  });
  return i < 0 ? nullptr : _argv[i];
}
