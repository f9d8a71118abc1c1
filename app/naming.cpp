#include "app/naming.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "app/dirscan.h"
#include "app/vorn.h"
#include "console/vidkit.h"
#include "platform/dosfile.h"

namespace {

std::vector<std::string> klls;     // lower-case bases of the .kll this run made
std::vector<std::string> outputs;  // lower-case bases of the complete .new this run made

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowercased(const char* s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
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
// another process holds open is left to that process.
bool holds_packet(const char* name) {
  std::FILE* file = dos::_fsopen(name, "rb", dos::SH_DENYRW);
  if (file == nullptr) return false;
  pktheadertype header;
  const bool whole = std::fread(&header, 1, sizeof header, file) == sizeof header;
  std::fclose(file);
  return whole && header.pkttype == 2;
}

void takeup(const char* base, const char* extension) {
  char name[namesize];
  std::snprintf(name, sizeof name, "%s.%s", base, extension);
  if (!holds_packet(name)) return;
  char newname[namesize];
  if (rename_to_packet(name, base, newname) == 0) {
    cprintf("\xFA %s left by an interrupted run, read again as %s\r\n", name, newname);
  } else {
    cprintf("* %s left by an interrupted run could not be renamed: %s\r\n", name,
            dos::last_error());
  }
}

void takeup_kll(char* base) { takeup(base, "kll"); }
void takeup_new(char* base) { takeup(base, "new"); }

}  // namespace

void note_kll(const char* base) { klls.push_back(lowercased(base)); }
bool made_kll(const char* base) { return holds(klls, base); }
void forget_kll(const char* base) { drop(klls, base); }
std::size_t pending_klls() { return klls.size(); }
void each_kll(void (*func)(char* base)) { each_of(klls, func); }

void note_new(const char* base) { outputs.push_back(lowercased(base)); }
bool made_new(const char* base) { return holds(outputs, base); }
void forget_new(const char* base) { drop(outputs, base); }
void each_new(void (*func)(char* base)) { each_of(outputs, func); }

bool file_exists(const char* name) {
  std::FILE* file = dos::_fsopen(name, "rb", dos::SH_DENYNO);
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

bool freshname(char (&base)[9]) {
  // Mailers name packets with 8 hex digits, often from the time; start there
  // and count up past the names in use.
  static uint32_t next = static_cast<uint32_t>(std::time(nullptr));
  for (int tries = 0; tries < 4096; tries++) {
    std::snprintf(base, sizeof base, "%08lx", static_cast<unsigned long>(next++));
    char name[namesize];
    std::snprintf(name, sizeof name, "%s.new", base);
    if (file_exists(name)) continue;
    std::snprintf(name, sizeof name, "%s.kll", base);
    if (file_exists(name)) continue;
    std::snprintf(name, sizeof name, "%s.%s", base, pkte);
    if (file_exists(name)) continue;
    return true;
  }
  return false;
}

int rename_to_packet(const char* oldname, const char* base, char (&newname)[namesize]) {
  std::snprintf(newname, sizeof newname, "%s.%s", lowercased(base).c_str(),
                lowercased(pkte).c_str());
  if (dos::rename(oldname, newname) == 0) return 0;
  // Rename never replaces: a packet of that name arrived meanwhile, or an
  // earlier source kept its name. Another name keeps both.
  for (int tries = 0; tries < 8; tries++) {
    char fresh[9];
    if (!freshname(fresh)) return -1;
    std::snprintf(newname, sizeof newname, "%s.%s", fresh, lowercased(pkte).c_str());
    if (dos::rename(oldname, newname) == 0) return 0;
    if (!file_exists(oldname)) return -1;
  }
  return -1;
}

void keep_sources() {
  const std::vector<std::string> kept = klls;
  for (const std::string& base : kept) {
    char name[namesize];
    std::snprintf(name, sizeof name, "%s.kll", base.c_str());
    char newname[namesize];
    if (rename_to_packet(name, base.c_str(), newname) == 0) {
      forget_kll(base.c_str());
      cprintf("* Source kept: %s is %s again\r\n", name, newname);
    } else {
      cprintf("* Source kept as %s: %s\r\n", name, dos::last_error());
    }
  }
}

void takeup_leftovers() {
  parse_dir(".KLL", takeup_kll);
  parse_dir(".NEW", takeup_new);
}
