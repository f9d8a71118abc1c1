#include "app/options/options.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "app/base/exitcodes.h"
#include "app/base/printable.h"
#include "app/base/vorn.h"
#include "app/options/params.h"
#include "console/vidkit.h"
#include "platform/screen.h"

unsigned waitseconds = default_waitseconds;
bool dryrun;
bool unpack;
bool keepfiltered;
bool keepduplicates;
bool quiet;
const char* workdir;
const char* thencommand;

namespace {

// Every "--" switch by its whole name; '=' follows those that take a value.
constexpr const char* long_switches[] = {
    "--dir=",  "--wait=", "--keep-filtered", "--keep-duplicates", "--dry-run",
    "--quiet", "--help",  "--version",       "--unpack",          "--then=",
};

// The extensions of the program's own files: packets of that name would be
// taken for a run's leftovers, renamed and deleted.
constexpr const char* own_extensions[] = {"KLL", "NEW", "BAD", "FLT"};

// Reads a number of seconds; false when `text` is not one (or absurdly long).
bool read_seconds(const char* text, unsigned& seconds) {
  if (*text == '\0') return false;
  unsigned long value = 0;
  for (; *text != '\0'; text++) {
    if (*text < '0' || *text > '9') return false;
    value = value * 10 + static_cast<unsigned long>(*text - '0');
    if (value > 86400) return false;  // a day: anything longer is a typing error
  }
  seconds = static_cast<unsigned>(value);
  return true;
}

// Copies `value` into pkte, cut to what pkte holds.
void set_pkte(const char* value) {
  std::strncpy(pkte, value, sizeof pkte - 1);
  pkte[sizeof pkte - 1] = '\0';
}

}  // namespace

bool quiet_asked() { return paramswitch("-q") != nullptr || paramswitch("--quiet") != nullptr; }

void getoptions() {
  // Before anything else: a misspelt switch taken for nothing would do the
  // very thing it was given to prevent ("--dryrun" merging the inbound).
  if (const char* unknown = unknown_switch(long_switches)) {
    cprintf("* Unknown switch %s: nothing done (vorn --help lists the switches)\r\n",
            printable(unknown).c_str());
    std::exit(exit_unknown_switch);
  }
  quiet = quiet_asked();
  if (paramswitch("/?") != nullptr || paramswitch("-?") != nullptr) showhelp();
  // The spellings Linux users try first.
  if (paramswitch("-h") != nullptr || paramswitch("--help") != nullptr) showhelp();
  if (paramswitch("--version") != nullptr) {
    screen::quiet(false);  // asked for by name
    cprintf("vorn %s\r\n", VORN_VERSION);
    std::exit(exit_ok);
  }

  keepfiltered = paramswitch("--keep-filtered") != nullptr;
  dryrun = paramswitch("--dry-run") != nullptr;
  unpack = paramswitch("--unpack") != nullptr;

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
  for (const char* own : own_extensions) {
    if (std::strcmp(pkte, own) == 0) {
      cprintf("* .%s is the extension of Vorn's own files, not of packets\r\n", pkte);
      showhelp();
    }
  }

  waitseconds = default_waitseconds;
  if (paramswitch("--wait") != nullptr && !read_seconds(paramval("--wait"), waitseconds)) {
    cprintf("* --wait takes a number of seconds, e.g. --wait=60\r\n");
    showhelp();
  }

  keepduplicates = paramswitch("--keep-duplicates") != nullptr;

  workdir = nullptr;
  for (const char* form : {"--dir", "-d", "/d"}) {
    if (workdir == nullptr) workdir = paramvalkept(form);
  }
  if (workdir != nullptr && *workdir == '\0') {
    cprintf("* --dir takes a directory, e.g. --dir=/var/spool/ftn/inbound\r\n");
    showhelp();
  }

  // Kept as given: the shell reads it, case and blanks and all.
  thencommand = paramvalkept("--then");
  if (thencommand != nullptr && *thencommand == '\0') {
    cprintf("* --then takes a command, e.g. --then='hpt toss'\r\n");
    showhelp();
  }
}

void showhelp() {
  screen::quiet(false);  // asked for, or the command line needs it
  cprintf(
      "Vorn.Exe Options:\r\n"
      " /e=PKT    Specifies you are working with .PKT files\r\n"
      " /e=QQQ    Specifies you are working with .QQQ files\r\n"
      " --dir=DIR, -d DIR\r\n"
      "           Works in the directory DIR instead of the current one; exit\r\n"
      "           code 5 when it cannot be entered\r\n"
      " --wait=N  Waits up to N seconds (default 300) for another run in this\r\n"
      "           directory to end, then gives up with exit code 4\r\n"
      " --keep-filtered\r\n"
      "           Keeps the echomail AREAS.BBS drops in <name>.flt\r\n"
      " --keep-duplicates\r\n"
      "           Writes duplicates too: by default a message whose bytes are\r\n"
      "           already in its group's output is not written again\r\n"
      " --unpack  Unpacks the mail bundles (ZIP or LHA, named like 0000fff3.su0)\r\n"
      "           and merges their packets; a bundle holding anything else is\r\n"
      "           left for the tosser, a damaged one kept as <name>.bad\r\n"
      " --dry-run Does the whole run, but creates, renames, deletes or changes\r\n"
      "           no file (nor runs --then's command)\r\n"
      " --then=COMMAND\r\n"
      "           After a run that ended with exit code 0, runs COMMAND (the\r\n"
      "           tosser) with /bin/sh -c in the directory, still holding it:\r\n"
      "           no other run starts in between. Its exit code is the run's\r\n"
      " -q, --quiet\r\n"
      "           Shows only the lines that report a fault (they begin with\r\n"
      "           \"* \"), and nothing when all went well: for cron\r\n"
      "Exit codes: 0 done (or nothing to do), 1 help or no memory for tables,\r\n"
      " 2 unknown switch (nothing touched), 3 an output could not be written,\r\n"
      " 4 another run held the directory (nothing touched), 5 the directory\r\n"
      " cannot be entered, 6 a source changed while it was read (run again\r\n"
      " before tossing), 254 too many areas in AREAS.BBS, 255 no memory.\r\n"
      "Toss only after exit code 0, as --then=COMMAND does.\r\n");
  std::exit(exit_usage);
}
