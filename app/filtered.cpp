// The packet of filtered mail. It is written like the group's output: the
// header first, the messages as the reader drops them, the terminator at the
// end of the group, and every byte synced then, before the group's sources
// can be deleted.
#include "app/filtered.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/flush.h"
#include "app/groupaccess.h"
#include "app/naming.h"
#include "app/options.h"
#include "app/vorn.h"
#include "console/vidkit.h"
#include "platform/dosfile.h"

bool keepfiltered;

namespace {

constexpr const char* extension = "flt";

char groupbase[9];        // the base of the group's output
char filename[namesize];  // the file once made, else ""
std::FILE* file;          // open from the first kept message to the group's end
bool failed;              // a write failed; nothing more is written this group

bool fail(const char* detail) {
  char line[namesize + 80];
  std::snprintf(line, sizeof line, "%s: %s", filename, detail);
  output_failed(line);
  failed = true;
  return false;
}

// Makes <base>.flt, or <fresh>.flt when that name is taken by anything: an
// earlier run's file holds mail and is never emptied, nor followed if a link.
bool create() {
  std::snprintf(filename, sizeof filename, "%s.%s", groupbase, extension);
  for (int tries = 0;; tries++) {
    file = dos::_fsopen(filename, "wbx", dos::SH_DENYRW);
    if (file != nullptr) break;
    char fresh[9];
    if (!dos::taken(filename)) return fail(dos::last_error());
    if (tries == 8 || !freshname(fresh)) return fail("no free name");
    std::snprintf(filename, sizeof filename, "%s.%s", fresh, extension);
  }
  cprintf("\xFA Dropped echomail kept in %s\r\n", filename);
  if (std::fwrite(&packetheader, 1, sizeof packetheader, file) != sizeof packetheader) {
    return fail(std::strerror(errno));
  }
  return true;
}

}  // namespace

void filtered_begin_group(const char* base) {
  std::snprintf(groupbase, sizeof groupbase, "%s", base);
  filename[0] = '\0';
  file = nullptr;
  failed = false;
}

void filtered_keep(const char* message, std::size_t size) {
  if (!keepfiltered || dryrun || failed) return;
  if (file == nullptr && !create()) return;
  if (std::fwrite(message, 1, size, file) != size) {
    fail(std::strerror(errno));
  }
}

bool filtered_end_group() {
  if (file == nullptr) return !failed;
  bool ok = !failed;
  if (ok) groupaccess_give(file, filename);
  if (ok && std::fwrite(pktterminator, 1, sizeof pktterminator, file) != sizeof pktterminator) {
    ok = fail(std::strerror(errno));
  }
  if (ok && dos::commit(file) != 0) ok = fail(dos::last_error());
  if (std::fclose(file) != 0 && ok) ok = fail(std::strerror(errno));
  file = nullptr;
  return ok;
}

const char* filtered_name() { return filename; }
