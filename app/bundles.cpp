#include "app/bundles.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/bundlearchive.h"
#include "app/bundlenames.h"
#include "app/naming.h"
#include "app/options.h"
#include "app/vorn.h"
#include "console/vidkit.h"
#include "platform/crashpoint.h"
#include "platform/dosentries.h"
#include "platform/dosfile.h"
#include "platform/filestate.h"
#include "platform/ownership.h"

namespace {

constexpr unsigned table_room = 3200;                   // the scan's table
constexpr std::size_t batchsize = 8;                    // members written before a sync
constexpr int64_t arriving = int64_t{60} * 1000000000;  // a cut bundle this new may still grow

unsigned used;  // packets the scan will find: waiting, taken up and unpacked
bool stopped;   // a write failed: no more bundles in this run
// Lower-case names of the bundles whose members (B.<k>.pkw) are still
// there: the take-up could not make packets of them.
std::vector<std::string> unsettled;

std::string lowercased(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = downcase(c);
  return out;
}

bool bundle_entry(const char* name) {
  return is_bundle_name(name) || !bundle_of_member(name).empty();
}

// A packet of this run's extension, by name.
bool packet_entry(const char* name) {
  const char* dot = std::strchr(name, '.');
  if (dot == nullptr || dot == name || std::strchr(dot + 1, '.') != nullptr) return false;
  const std::size_t n = std::strlen(pkte);
  if (std::strlen(dot + 1) != n) return false;
  for (std::size_t i = 0; i < n; i++) {
    if (upcase(dot[1 + i]) != pkte[i]) return false;
  }
  return true;
}

// The packets the scan will list: those waiting, and the leftovers taken up.
unsigned packets_waiting() {
  std::vector<dos::entry> packets;
  dos::list_entries(packet_entry, packets);
  unsigned n = static_cast<unsigned>(taken_up_count());
  for (const dos::entry& p : packets) {
    if (p.regular && p.size > emptypktsize && !taken_up(p.name.c_str())) n++;
  }
  return n;
}

// Step R: the members written are scratch; the bundle gets its name back.
void roll_back(const std::string& bundle, unsigned created, const std::string& why) {
  const std::string unp = unpacking_name(bundle);
  for (unsigned k = 1; k <= created; k++) dos::unlink(member_name(bundle, k).c_str());
  dos::sync_directory();
  if (dos::rename_exact(unp.c_str(), bundle.c_str()) != 0) {
    cprintf("* Could not unpack %s: %s; left as %s for the next run\r\n", bundle.c_str(),
            why.c_str(), unp.c_str());
    return;
  }
  cprintf("* Could not unpack %s: %s; left as it was\r\n", bundle.c_str(), why.c_str());
}

// Gives a member the bundle's access and modification time.
const char* finish_member(std::FILE* out, std::FILE* source, int64_t mtime) {
  dos::access a;
  if (dos::access_of(source, a)) {
    if (const char* why = dos::set_mode(out, a.mode)) return why;
    if (dos::may_give_away()) {
      if (const char* why = dos::set_owner(out, a.uid, a.gid)) return why;
    }
  }
  if (dos::set_mtime(out, mtime) != 0) return std::strerror(errno);
  return nullptr;
}

struct made {
  std::string member;  // as named in the archive
  std::string file;    // B.<k>.pkw, then the packet name
  int64_t size;
};

// Steps 2 to 5 for a surveyed bundle, open and locked as `file`.
void take(const dos::entry& b, std::FILE*& file, const dos::filestate& state, bundle::kind kind,
          bool whole, const bundle::survey& s) {
  const std::string bundle = lowercased(b.name);
  const std::string unp = unpacking_name(bundle);
  if (dos::rename_exact(b.name.c_str(), unp.c_str()) != 0) {
    cprintf("* Could not unpack %s: %s; left as it was\r\n", b.name.c_str(), dos::last_error());
    return;
  }
  std::string stop = s.stop;
  bool limit = s.limit;
  std::vector<made> members;
  std::string failure;
  unsigned created = 0;
  bundle::extractor x(file, kind, whole, b.size);
  // Members are written a batch at a time and synced together: the first
  // commit of a batch syncs the directory with every name of it, the others
  // their files alone. All of them are on disk before the commit point.
  std::vector<std::FILE*> batch;
  const auto settle = [&batch, &failure] {
    for (std::FILE* f : batch) {
      if (dos::commit(f) != 0 && failure.empty()) failure = dos::last_error();
      if (std::fclose(f) != 0 && failure.empty()) failure = std::strerror(errno);
    }
    batch.clear();
  };
  for (unsigned k = 1; k <= s.packets.size() && failure.empty(); k++) {
    if (batch.size() == batchsize) settle();
    if (!failure.empty()) break;
    const std::string pkw = member_name(bundle, k);
    std::FILE* out = dos::_fsopen(pkw.c_str(), "wbx", dos::SH_DENYRW);
    if (out == nullptr && !batch.empty()) {
      settle();  // the process may have no more files open: fewer at once
      if (failure.empty()) out = dos::_fsopen(pkw.c_str(), "wbx", dos::SH_DENYRW);
    }
    if (out == nullptr) {
      if (failure.empty()) failure = dos::last_error();
      break;
    }
    created = k;
    int64_t written = 0;
    const int r = x.next(out, written);
    if (r == 1) {
      // Damage or a limit in this member: what it holds stays in the .bad.
      std::fclose(out);
      dos::unlink(pkw.c_str());
      created = k - 1;
      stop = x.stop();
      limit = x.limit();
      break;
    }
    const char* why = r < 0 ? std::strerror(errno) : finish_member(out, file, b.mtime);
    if (why != nullptr) {
      failure = pkw + ": " + why;
      std::fclose(out);
      break;
    }
    batch.push_back(out);
    members.push_back({s.packets[k - 1], pkw, written});
  }
  settle();
  crashpoint("unpack/extracted");
  std::fclose(file);  // our lock goes: the deletion takes its own
  file = nullptr;
  if (!failure.empty()) {
    roll_back(bundle, created, failure);
    stopped = true;
    return;
  }
  // Step 4, the commit point: from here the members are the mail.
  const std::string bad = damaged_name(bundle);
  int c;
  if (stop.empty()) {
    c = dos::unlink_same(unp.c_str(), state.id);
  } else {
    dos::filelock lock;
    c = dos::lock_if_unchanged(unp.c_str(), state.id, lock);
    if (c == 0) c = dos::rename_exact(unp.c_str(), bad.c_str());
    dos::unlock(lock);
  }
  if (c != 0) {
    roll_back(bundle, created, c == 1 ? "it changed while it was unpacked" : dos::last_error());
    return;
  }
  const bool synced = dos::sync_directory() == 0;
  crashpoint("unpack/committed");
  int64_t total = 0;
  for (const made& m : members) total += m.size;
  // Step 5: packet names. A member left as .pkw is taken up by the next run.
  for (made& m : members) {
    char base[9];
    char newname[namesize];
    if (synced && freshname(base) && rename_to_packet(m.file.c_str(), base, newname) == 0) {
      m.file = newname;
    }
  }
  used += static_cast<unsigned>(members.size());
  cprintf("\xFA %s: %u packets, %lu bytes unpacked\r\n", b.name.c_str(),
          static_cast<unsigned>(members.size()), static_cast<unsigned long>(total));
  for (const made& m : members) {
    cprintf("    %s as %s, %lu bytes\r\n", m.member.c_str(), m.file.c_str(),
            static_cast<unsigned long>(m.size));
  }
  if (!synced) {
    cprintf("* %s; the packets of %s are read by the next run\r\n", dos::last_error(),
            b.name.c_str());
  }
  if (!stop.empty()) {
    cprintf(limit ? "* %s passes a limit (%s): %u packets before it taken, kept as %s\r\n"
                  : "* %s is damaged (%s): %u packets before the damage taken, kept as %s\r\n",
            b.name.c_str(), stop.c_str(), static_cast<unsigned>(members.size()), bad.c_str());
  }
}

void dry_run_lines(const dos::entry& b, const bundle::survey& s) {
  int64_t total = 0;
  for (int64_t n : s.sizes) total += n > 0 ? n : 0;
  cprintf("\xFA %s: %u packets, %lu bytes would be unpacked (dry run: not merged)\r\n",
          b.name.c_str(), static_cast<unsigned>(s.packets.size()),
          static_cast<unsigned long>(total));
  for (std::size_t i = 0; i < s.packets.size(); i++) {
    cprintf("    %s, %lu bytes\r\n", s.packets[i].c_str(),
            static_cast<unsigned long>(s.sizes[i] > 0 ? s.sizes[i] : 0));
  }
  if (!s.stop.empty()) {
    cprintf(s.limit ? "* %s passes a limit (%s): would be kept as %s (dry run)\r\n"
                    : "* %s is damaged (%s): would be kept as %s (dry run)\r\n",
            b.name.c_str(), s.stop.c_str(), damaged_name(lowercased(b.name)).c_str());
  }
}

// Step 0 and 1 for one bundle, then the rest when it is to be taken.
void unpack_one(const dos::entry& b) {
  const char* name = b.name.c_str();
  if (!dryrun &&
      std::find(unsettled.begin(), unsettled.end(), lowercased(b.name)) != unsettled.end()) {
    // Its members would be taken for those of an earlier bundle of that
    // name, which are mail: the bundle waits until they are gone.
    cprintf(
        "* Could not unpack %s: members of a bundle of that name are still there; left as "
        "it was\r\n",
        name);
    return;
  }
  if (b.link) {
    cprintf("* %s is a symbolic link, not followed: left untouched\r\n", name);
    return;
  }
  if (!b.regular) return;  // a directory of that name is nobody's mail
  std::FILE* file = nullptr;
  switch (dos::open_locked(name, file)) {
    case dos::open_result::opened:
      break;
    case dos::open_result::held:
      cprintf("\xFA %s is held by another process: left for a later run\r\n", name);
      return;
    case dos::open_result::link:
      cprintf("* %s is a symbolic link, not followed: left untouched\r\n", name);
      return;
    case dos::open_result::missing:
      return;  // gone since the listing
    default:
      cprintf("* Could not unpack %s: %s; left as it was\r\n", name, dos::last_error());
      return;
  }
  unsigned char first[8] = {};
  const std::size_t n = std::fread(first, 1, sizeof first, file);
  const bundle::kind kind = bundle::kind_of(first, n);
  dos::filestate state;
  const bool known = dos::state_of_open(dos::held{}, file, state);
  const bool recent = known && dos::wall_clock() - state.changed < arriving;
  if (!known) {
    cprintf("* Could not unpack %s: cannot look at it; left as it was\r\n", name);
  } else if (n < sizeof first && recent) {
    // Too short yet to tell what it is: a mailer has just begun it.
    cprintf("\xFA %s is still arriving: left for a later run\r\n", name);
  } else if (kind != bundle::kind::zip && kind != bundle::kind::lha) {
    cprintf("* %s is %s, not ZIP or LHA: left for the tosser\r\n", name, bundle::kind_words(kind));
  } else {
    const bool whole = bundle::complete(file, kind);
    if (!whole && recent) {
      cprintf("\xFA %s is still arriving: left for a later run\r\n", name);
    } else {
      const bundle::survey s = bundle::survey_of(file, kind, whole, pkte);
      if (s.what == bundle::survey::outside) {
        cprintf("* %s holds a member named %s, outside the inbound: left untouched\r\n", name,
                s.why.c_str());
      } else if (s.what == bundle::survey::untouched) {
        cprintf("* %s holds %s: left untouched for the tosser\r\n", name, s.why.c_str());
      } else if (used + s.packets.size() > table_room) {
        cprintf("\xFA %s does not fit in this run's table: left for the next run\r\n", name);
      } else if (dryrun) {
        dry_run_lines(b, s);
        used += static_cast<unsigned>(s.packets.size());
      } else {
        dos::entry opened = b;
        opened.size = state.id.size;  // as it is now: the limit is on what is read
        take(opened, file, state, kind, whole, s);
      }
    }
  }
  if (file != nullptr) std::fclose(file);
}

}  // namespace

void unpack_bundles() {
  if (!unpack) return;
  std::vector<dos::entry> bundles;
  if (!dos::list_entries(bundle_entry, bundles)) return;
  unsettled.clear();
  for (const dos::entry& e : bundles) {
    const std::string of = bundle_of_member(e.name.c_str());
    if (!of.empty()) unsettled.push_back(lowercased(of));
  }
  std::erase_if(bundles, [](const dos::entry& e) { return !is_bundle_name(e.name.c_str()); });
  // Oldest first, as the packets are taken: the table's room goes to them.
  std::sort(bundles.begin(), bundles.end(), [](const dos::entry& a, const dos::entry& b) {
    return a.mtime != b.mtime ? a.mtime < b.mtime : a.name < b.name;
  });
  used = bundles.empty() ? 0 : packets_waiting();
  stopped = false;
  for (const dos::entry& b : bundles) {
    if (stopped) break;
    unpack_one(b);
  }
}
