#include "app/options.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "app/duplicates.h"
#include "app/exitcodes.h"
#include "app/params.h"
#include "app/vorn.h"
#include "console/vidkit.h"

namespace {

// Copies `value` into pkte, cut to what pkte holds.
void set_pkte(const char* value) {
  std::strncpy(pkte, value, sizeof pkte - 1);
  pkte[sizeof pkte - 1] = '\0';
}

}  // namespace

void getoptions() {
  if (paramswitch("/?") != nullptr || paramswitch("-?") != nullptr) showhelp();
  // The spellings Linux users try first.
  if (paramswitch("-h") != nullptr || paramswitch("--help") != nullptr) showhelp();
  if (paramswitch("--version") != nullptr) {
    cprintf("vorn %s\r\n", VORN_VERSION);
    std::exit(exit_ok);
  }

  pkte[0] = '\0';
  if (paramswitch("/e") != nullptr) set_pkte(paramval("/e"));
  // Given both forms, the "-e" value is the one that stays.
  if (paramswitch("-e") != nullptr) set_pkte(paramval("-e"));
  if (pkte[0] == '\0') set_pkte(".PKT");
  if (pkte[0] == '.') std::memmove(pkte, pkte + 1, std::strlen(pkte));  // moves the NUL too
  for (char* p = pkte; *p != '\0'; p++) *p = upcase(*p);

  // Every packet name is built as "%s.%s" from a base name and pkte; a path
  // separator in it would point those names outside the current directory.
  if (std::strchr(pkte, '/') != nullptr) showhelp();

  keepduplicates = paramswitch("--keep-duplicates") != nullptr;
}

void showhelp() {
  cprintf(
      "Vorn.Exe Options:\r\n"
      " /e=PKT    Specifies you are working with .PKT files\r\n"
      " /e=QQQ    Specifies you are working with .QQQ files\r\n"
      " --keep-duplicates\r\n"
      "           Writes duplicates too: by default a message whose bytes are\r\n"
      "           already in its group's output is not written again\r\n");
  std::exit(exit_usage);
}
