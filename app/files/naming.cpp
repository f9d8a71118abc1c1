#include "app/files/naming.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/base/vorn.h"
#include "app/bundles/bundletakeup.h"
#include "app/filter/filtered.h"
#include "app/options/options.h"
#include "app/scan/dirscan.h"
#include "console/vidkit.h"
#include "platform/dosfile.h"

namespace {

int currentgroup;                           // the group whose sources note_kll notes now
std::vector<kllsource> klls;                // the .kll this run made and has not deleted
std::vector<std::string> outputs;           // lower-case bases of the complete .new this run made
std::vector<std::string> takenup;           // the packet names the leftover .new were given
std::unordered_set<std::string> leftovers;  // the names every leftover is read under
int syncedgroup = -1;  // the last group whose output is on disk (groups count from 1)

std::string lowercased(const char* s) {
  std::string out(s);
  for (char& c : out) c = downcase(c);
  return out;
}

bool holds(const std::vector<std::string>& list, const char* base) {
  const std::string wanted = lowercased(base);
  for (const std::string& s : list) {
    if (s == wanted) return true;
  }
  return false;
}

void drop(std::vector<std::string>& list, const char* base) {
  const std::string wanted = lowercased(base);
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it == wanted) {
      list.erase(it);
      return;
    }
  }
}

// Calls `func` with each of `bases`, a copy: `func` may change the list it
// was taken from.
void each_of(std::vector<std::string> bases, void (*func)(char* base)) {
  for (const std::string& base : bases) {
    char name[namesize];
    std::snprintf(name, sizeof name, "%s", base.c_str());
    func(name);
  }
}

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
    if (output) takenup.push_back(name);
    leftovers.insert(name);
    return;
  }
  char newname[namesize];
  if (rename_to_packet(name, base_of(name).c_str(), newname) == 0) {
    if (output) takenup.push_back(newname);
    leftovers.insert(newname);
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

void note_kll(const char* name, const dos::fileid& id, const char* origin, const char* damage) {
  klls.push_back({name, id, origin, damage, currentgroup});
}

void settle_kll(const char* name, int64_t size, const char* damage) {
  for (kllsource& k : klls) {
    if (k.name != name) continue;
    k.id.size = size;
    k.damage = damage;
    return;
  }
}

const kllsource* made_kll(const char* name) {
  for (const kllsource& k : klls) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

void forget_kll(const char* name) {
  for (auto it = klls.begin(); it != klls.end(); ++it) {
    if (it->name == name) {
      klls.erase(it);
      return;
    }
  }
}

std::size_t pending_klls() { return klls.size(); }

void each_kll_upto(int group, void (*func)(char* name)) {
  std::vector<std::string> names;
  for (const kllsource& k : klls) {
    if (k.group <= group) names.push_back(k.name);
  }
  each_of(names, func);
}

int next_kll_group() { return ++currentgroup; }
int kll_group() { return currentgroup; }

void note_new(const char* base) { outputs.push_back(lowercased(base)); }
bool made_new(const char* base) { return holds(outputs, base); }
void forget_new(const char* base) { drop(outputs, base); }
void each_new(void (*func)(char* base)) { each_of(outputs, func); }

bool freshname(char (&base)[9]) {
  // Mailers name packets with 8 hex digits, often from the time; start there
  // and count up past the names in use, under the packet extension and
  // every extension of the program's own files.
  static uint32_t next = static_cast<uint32_t>(std::time(nullptr));
  const char* extensions[] = {"new", "kll", "bad", "flt", "flw", pkte};
  for (int tries = 0; tries < 4096; tries++) {
    std::snprintf(base, sizeof base, "%08lx", static_cast<unsigned long>(next++));
    bool free = true;
    for (const char* extension : extensions) {
      char name[namesize];
      std::snprintf(name, sizeof name, "%s.%s", base, extension);
      free = free && !dos::taken(name);
    }
    if (free) return true;
  }
  return false;
}

int rename_keeping(const char* oldname, const char* base, const char* extension,
                   char (&newname)[namesize]) {
  const std::string ext = lowercased(extension);
  std::snprintf(newname, sizeof newname, "%s.%s", lowercased(base).c_str(), ext.c_str());
  // Rename never replaces: a packet of that name arrived meanwhile, or an
  // earlier source kept its name. Another name keeps both. Any other
  // failure (the old name is gone) is not mended by another name.
  for (int tries = 0; tries < 8; tries++) {
    if (dos::rename_exact(oldname, newname) == 0) return 0;
    if (!dos::taken(newname)) return -1;
    char fresh[9];
    if (!freshname(fresh)) return -1;
    std::snprintf(newname, sizeof newname, "%s.%s", fresh, ext.c_str());
  }
  return -1;
}

int rename_to_packet(const char* oldname, const char* base, char (&newname)[namesize]) {
  return rename_keeping(oldname, base, pkte, newname);
}

std::string base_of(const std::string& name) { return name.substr(0, name.find('.')); }

std::vector<kllsource> noted_klls() { return klls; }

int synced_group() { return syncedgroup; }

void note_synced(int group) {
  if (group > syncedgroup) syncedgroup = group;
}

bool taken_up_output(const char* name) {
  for (const std::string& s : takenup) {
    if (s == name) return true;
  }
  return false;
}

void note_leftover(const char* name) { leftovers.insert(name); }

bool taken_up(const char* name) { return leftovers.count(name) > 0; }

std::size_t taken_up_count() { return leftovers.size(); }

void takeup_leftovers() {
  takeup_bundles();
  remove_empty_outputs();
  parse_dir(".KLL", takeup_listed);
  parse_dir(".NEW", takeup_listed);
  filtered_takeup();
}
