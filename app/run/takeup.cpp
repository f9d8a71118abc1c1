// The take-up of what an interrupted run left behind, before the scan: the
// sources it had renamed to .kll and the outputs it was writing as .new
// become packets again and are read as any other input (see naming.h), the
// bundles it had unpacked are settled, and the filtered mail it left
// waiting is taken up. It calls on the phases that made those files, so it
// sits above them, beside the run.
#include "app/run/takeup.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "app/base/vorn.h"
#include "app/bundles/bundlenames.h"
#include "app/bundles/bundletakeup.h"
#include "app/files/naming.h"
#include "app/filter/filtered.h"
#include "app/options/options.h"
#include "app/scan/dirscan.h"
#include "console/vidkit.h"
#include "platform/dosfile.h"

namespace {

// True when `name` starts with a whole packet header of type 2. A file
// another process holds open is left to that process; a link is never read.
bool holds_packet(const char* name) {
  pktheadertype header;
  return read_header(name, dos::held{}, header) && header.pkttype == 2;
}

// The file parse_dir is handing over, by its own spelling.
void takeup_listed(char*) {
  char name[namesize];
  std::snprintf(name, sizeof name, "%s", listedname);
  if (!holds_packet(name)) return;
  const std::string listed = lowercased(name);
  const bool output = listed.size() > 4 && listed.compare(listed.size() - 4, 4, ".new") == 0;
  if (dryrun) {
    cprintf("\xFA %s left by an interrupted run, read where it lies (dry run)\r\n", name);
    if (output) note_taken_up_output(name);
    note_leftover(name);
    return;
  }
  char newname[namesize];
  if (rename_to_packet(name, base_of(name).c_str(), newname) == 0) {
    if (output) note_taken_up_output(newname);
    note_leftover(newname);
    cprintf("\xFA %s left by an interrupted run, read again as %s\r\n", name, newname);
  } else {
    cprintf("* %s left by an interrupted run could not be renamed: %s\r\n", name,
            dos::last_error());
  }
}

// True when the upper-case listed name is <base>.NEW.
bool output_name(const char* name, const void*) {
  const char* dot = std::strchr(name, '.');
  return dot != nullptr && dot != name && std::strcmp(dot, ".NEW") == 0;
}

// True when `bytes` (`n` of them, the whole file) hold no message: nothing,
// or a packet header followed by no more than the terminator's zero bytes.
bool holds_no_message(const unsigned char* bytes, std::size_t n) {
  if (n == 0) return true;
  pktheadertype header;
  if (n < sizeof header || n > sizeof header + sizeof pktterminator) return false;
  std::memcpy(&header, bytes, sizeof header);
  if (header.pkttype != 2) return false;
  for (std::size_t i = sizeof header; i < n; i++) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// An output an interrupted run had just begun, killed before a message of
// it reached the disk: 0 bytes, or its header alone. Every message of its
// group is still in a source, and the take-up, which reads only files that
// can hold a message, would leave it there for good.
void remove_empty_outputs() {
  dos::DIR* dir = dos::opendir("*.*");
  if (dir == nullptr) return;
  while (const dos::dirent* entry = dos::readdir_if(dir, output_name, nullptr)) {
    if (entry->d_size > emptypktsize || entry->d_mtime == 0) continue;  // mail, or a directory
    const std::string name = entry->d_ondisk;
    unsigned char bytes[emptypktsize + 1];
    std::FILE* file = dos::open_exact(name.c_str(), "rb", dos::SH_DENYRW);
    if (file == nullptr) continue;  // another process's
    const std::size_t n = std::fread(bytes, 1, sizeof bytes, file);
    const bool read = std::ferror(file) == 0;
    std::fclose(file);
    if (!read || !holds_no_message(bytes, n)) continue;
    if (dryrun) {
      cprintf("\xFA %s left empty by an interrupted run would be deleted (dry run)\r\n",
              name.c_str());
      continue;
    }
    const dos::fileid id{entry->d_dev, entry->d_ino, static_cast<int64_t>(n)};
    if (dos::unlink_same(name.c_str(), id) == 0) {
      cprintf("\xFA %s left empty by an interrupted run, deleted\r\n", name.c_str());
    } else {
      cprintf("* %s left empty by an interrupted run could not be deleted: %s\r\n", name.c_str(),
              dos::last_error());
    }
  }
  dos::closedir(dir);
}

}  // namespace

void takeup_leftovers() {
  takeup_bundles();
  remove_empty_outputs();
  parse_dir(".KLL", takeup_listed);
  parse_dir(".NEW", takeup_listed);
  filtered_takeup();
}
