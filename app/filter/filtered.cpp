// The packet of filtered mail. It is written like the group's output: the
// header first, the messages as the reader drops them, the terminator at the
// end of the group, and every byte synced then, before the group's sources
// can be deleted. It is written as .flw and becomes .flt at the end of a
// run that left no source (see filtered.h).
#include "app/filter/filtered.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/base/vorn.h"
#include "app/files/naming.h"
#include "app/options/options.h"
#include "app/output/flush.h"
#include "app/output/groupaccess.h"
#include "console/vidkit.h"
#include "platform/dosfile.h"
#include "platform/filestate.h"

namespace {

constexpr const char* extension = "flt";          // once its sources are gone
constexpr const char* waiting_extension = "flw";  // while they may be here

char groupbase[9];              // the base of the group's output
char filename[namesize];        // the file once made, else ""
std::FILE* file;                // open from the first kept message to the group's end
bool failed;                    // a write failed; nothing more is written this group
long kept;                      // bytes of messages written after the header
std::vector<std::string> made;  // the .flw this run made or took up
// The messages of the .flw taken up: each is in a file of filtered mail
// already, and its source may be read again.
std::unordered_set<std::string> alreadykept;

bool fail(const char* detail) {
  char line[namesize + 80];
  std::snprintf(line, sizeof line, "%s: %s", filename, detail);
  output_failed(line);
  failed = true;
  return false;
}

// Makes <base>.flw, or <fresh>.flw when that name, or the <base>.flt it is
// to become, is taken by anything: an earlier run's file holds mail and is
// never emptied, nor followed if a link.
bool create() {
  char base[9];
  std::snprintf(base, sizeof base, "%s", groupbase);
  for (int tries = 0;; tries++) {
    char final[namesize];
    std::snprintf(filename, sizeof filename, "%s.%s", base, waiting_extension);
    std::snprintf(final, sizeof final, "%s.%s", base, extension);
    file = dos::taken(final) ? nullptr : dos::_fsopen(filename, "wbx", dos::SH_DENYRW);
    if (file != nullptr) {
      made.push_back(filename);
      cprintf("\xFA Dropped echomail kept in %s\r\n", final);
      break;
    }
    if (!dos::taken(filename) && !dos::taken(final)) return fail(dos::last_error());
    if (tries == 8 || !freshname(base)) return fail("no free name");
  }
  if (std::fwrite(&packetheader, 1, sizeof packetheader, file) != sizeof packetheader) {
    return fail(std::strerror(errno));
  }
  return true;
}

// The messages of `bytes`, a file of filtered mail, when it is a whole
// packet (header, whole messages, terminator, nothing after); false when
// it is not.
bool whole_messages(const std::string& bytes, std::vector<std::string>& messages) {
  pktheadertype header;
  if (bytes.size() < sizeof header) return false;
  std::memcpy(&header, bytes.data(), sizeof header);
  if (header.pkttype != 2) return false;
  std::size_t pos = sizeof header;
  for (;;) {
    if (bytes.size() - pos < 2) return false;
    if (bytes[pos] == 0 && bytes[pos + 1] == 0) return pos + 2 == bytes.size();
    if (bytes[pos] != 2 || bytes[pos + 1] != 0) return false;
    std::size_t end = pos + pktmsgfixedsize;
    for (int strings = 0; strings < 4; strings++) {
      if (end > bytes.size()) return false;
      const std::size_t nul = bytes.find('\0', end);
      if (nul == std::string::npos) return false;
      end = nul + 1;
    }
    messages.push_back(bytes.substr(pos, end - pos));
    pos = end;
  }
}

// True when the upper-case listed name is <base>.FLW.
bool waiting_name(const char* name, const void*) {
  const char* dot = std::strchr(name, '.');
  return dot != nullptr && dot != name && std::strcmp(dot, ".FLW") == 0;
}

// The bytes of `name`, read whole; false when it cannot be read.
bool read_whole(const char* name, std::string& bytes) {
  std::FILE* f = dos::open_exact(name, "rb", dos::SH_DENYRW);
  if (f == nullptr) return false;
  char chunk[0x4000];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

// A .flw an earlier run left: `entry` as listed.
void takeup(const dos::dirent& entry) {
  const std::string name = entry.d_ondisk;
  std::string bytes;
  if (!read_whole(name.c_str(), bytes)) {
    cprintf("* %s left by an interrupted run could not be read: %s\r\n", name.c_str(),
            dos::last_error());
    return;
  }
  std::vector<std::string> messages;
  if (whole_messages(bytes, messages)) {
    for (std::string& m : messages) alreadykept.insert(std::move(m));
    made.push_back(name);
    return;
  }
  // Cut short: it was never synced, so every source of it is still here.
  if (dryrun) {
    cprintf("\xFA %s left cut short by an interrupted run would be deleted (dry run)\r\n",
            name.c_str());
    return;
  }
  const dos::fileid id{entry.d_dev, entry.d_ino, static_cast<int64_t>(bytes.size())};
  if (dos::unlink_same(name.c_str(), id) == 0) {
    cprintf("\xFA %s left cut short by an interrupted run, deleted: its mail is read again\r\n",
            name.c_str());
  } else {
    cprintf("* %s left cut short by an interrupted run could not be deleted: %s\r\n", name.c_str(),
            dos::last_error());
  }
}

}  // namespace

void filtered_begin_group(const char* base) {
  std::snprintf(groupbase, sizeof groupbase, "%s", base);
  filename[0] = '\0';
  file = nullptr;
  failed = false;
  kept = 0;
}

void filtered_keep(const char* message, std::size_t size) {
  if (!keepfiltered || dryrun || failed) return;
  if (!alreadykept.empty() && alreadykept.count(std::string(message, size)) > 0) return;
  if (file == nullptr && !create()) return;
  if (std::fwrite(message, 1, size, file) != size) {
    fail(std::strerror(errno));
    return;
  }
  kept += static_cast<long>(size);
}

long filtered_kept() { return kept; }

void filtered_take_back(long mark) {
  if (file == nullptr || failed || mark >= kept) return;
  if (dos::cut_stream(file, static_cast<int64_t>(pktheadersize) + mark) != 0) {
    fail(dos::state_error());
    return;
  }
  kept = mark;
}

bool filtered_end_group() {
  if (file == nullptr) return !failed;
  if (kept == 0 && !failed) {
    // All it held was taken back: no file, as for a group that dropped
    // nothing.
    std::fclose(file);
    file = nullptr;
    if (dos::unlink(filename) != 0) {
      cprintf("* %s holds no message and could not be deleted: %s\r\n", filename,
              dos::last_error());
    } else {
      made.erase(std::remove(made.begin(), made.end(), std::string(filename)), made.end());
    }
    filename[0] = '\0';
    return true;
  }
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

void filtered_takeup() {
  dos::DIR* dir = dos::opendir("*.*");
  if (dir == nullptr) return;
  while (const dos::dirent* entry = dos::readdir_if(dir, waiting_name, nullptr)) {
    if (entry->d_mtime != 0) takeup(*entry);  // a directory has no time
  }
  dos::closedir(dir);
}

void filtered_settle() {
  if (made.empty() || dryrun) return;
  // A source given back its packet name is read again by the next run, its
  // dropped echomail with it: the .flw must still be there to say it is kept.
  if (writefailed || sourcechanged || pending_klls() > 0) {
    for (const std::string& name : made) {
      cprintf("\xFA %s waits: mail of it may be read again by the next run\r\n", name.c_str());
    }
    return;
  }
  for (const std::string& name : made) {
    char newname[namesize];
    const std::string base = name.substr(0, name.find('.'));
    if (rename_keeping(name.c_str(), base.c_str(), extension, newname) != 0) {
      cprintf("* %s keeps its name: %s\r\n", name.c_str(), dos::last_error());
    } else if (newname != base + "." + extension) {
      cprintf("\xFA %s is %s\r\n", name.c_str(), newname);
    }
  }
  made.clear();
}
