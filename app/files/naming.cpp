#include "app/files/naming.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/base/vorn.h"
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

void note_taken_up_output(const char* name) { takenup.push_back(name); }

void note_leftover(const char* name) { leftovers.insert(name); }

bool taken_up(const char* name) { return leftovers.count(name) > 0; }

std::size_t taken_up_count() { return leftovers.size(); }
