#include "app/bundles/bundles.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "app/base/printable.h"
#include "app/base/vorn.h"
#include "app/bundles/bundlearchive.h"
#include "app/bundles/bundlebatch.h"
#include "app/bundles/bundleinflate.h"
#include "app/bundles/bundlenames.h"
#include "app/files/naming.h"
#include "app/options/options.h"
#include "app/scan/dirscan.h"
#include "console/vidkit.h"
#include "platform/crashpoint.h"
#include "platform/dosentries.h"
#include "platform/dosfile.h"
#include "platform/filestate.h"

namespace {

constexpr unsigned table_room = 3200;                   // the scan's table
constexpr int64_t arriving = int64_t{60} * 1000000000;  // a cut bundle this new may still grow

unsigned used;  // packets the scan will find: waiting, taken up and unpacked
// Lower-case names of the bundles whose members (B.<k>.pkw) are still
// there: the take-up could not make packets of them.
std::vector<std::string> unsettled;

bool bundle_entry(const char* name) {
  return is_bundle_name(name) || !bundle_of_member(name).empty();
}

// A packet of this run's extension, by name.
bool packet_entry(const char* name) { return name_matches(name, pkte); }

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

void dry_run_lines(const dos::entry& b, const bundle::survey& s) {
  int64_t total = 0;
  for (int64_t n : s.sizes) total += n > 0 ? n : 0;
  const auto count = static_cast<unsigned>(s.packets.size());
  cprintf("\xFA %s: %u packet%s, %lu bytes would be unpacked (dry run: not merged)\r\n",
          b.name.c_str(), count, count == 1 ? "" : "s", static_cast<unsigned long>(total));
  for (std::size_t i = 0; i < s.packets.size(); i++) {
    cprintf("    %s, %lu bytes\r\n", printable(s.packets[i]).c_str(),
            static_cast<unsigned long>(s.sizes[i] > 0 ? s.sizes[i] : 0));
  }
  if (!s.stop.empty()) {
    cprintf(s.limit ? "* %s passes a limit (%s): would be kept as %s (dry run)\r\n"
                    : "* %s is damaged (%s): would be kept as %s (dry run)\r\n",
            b.name.c_str(), s.stop.c_str(), damaged_name(b.name).c_str());
  }
}

// A bundle surveyed and to be taken: open and locked, its packets counted
// in `used`, maybe being inflated ahead.
struct ready {
  std::size_t index;  // in the phase's list of bundles
  dos::entry b;       // its size as opened
  std::FILE* file;
  dos::filestate state;
  bundle::kind kind;
  bool whole;
  bundle::survey s;
  int ticket;  // with the inflater, or -1
};

enum class looked { done, ready, no_file };

// Step 0 and 1 for one bundle: `done` when it is not to be taken (a line
// said why, when it is anybody's business), `ready` when it is (in `r`),
// `no_file` when it could not be opened while the phase holds other files
// open (`holding`): the process may have no more, and it is tried again
// once they are closed.
looked look_at(const dos::entry& b, bool holding, bundle::ahead& inflater, ready& r) {
  const char* name = b.name.c_str();
  if (!dryrun &&
      std::find(unsettled.begin(), unsettled.end(), lowercased(b.name)) != unsettled.end()) {
    // Its members would be taken for those of an earlier bundle of that
    // name, which are mail: the bundle waits until they are gone.
    cprintf(
        "* Could not unpack %s: members of a bundle of that name are still there; left as "
        "it was\r\n",
        name);
    return looked::done;
  }
  if (b.link) {
    cprintf("* %s is a symbolic link, not followed: left untouched\r\n", name);
    return looked::done;
  }
  if (!b.regular) return looked::done;  // a directory of that name is nobody's mail
  std::FILE* file = nullptr;
  switch (dos::open_locked(name, file)) {
    case dos::open_result::opened:
      break;
    case dos::open_result::held:
      cprintf("\xFA %s is held by another process: left for a later run\r\n", name);
      return looked::done;
    case dos::open_result::link:
      cprintf("* %s is a symbolic link, not followed: left untouched\r\n", name);
      return looked::done;
    case dos::open_result::missing:
      return looked::done;  // gone since the listing
    default:
      if (holding) return looked::no_file;
      cprintf("* Could not unpack %s: %s; left as it was\r\n", name, dos::last_error());
      return looked::done;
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
      bundle::survey s = bundle::survey_of(file, kind, whole, pkte, dryrun);
      if (s.limit && s.packets.size() >= table_room && used + s.packets.size() > table_room) {
        // Packets enough to fill the table, and more members after them:
        // no run would ever have room for it beside any packet, so the
        // packets that fit are taken and the rest stay in the .bad. A
        // smaller bundle past a limit waits for a run with room, as any
        // bundle does: cut to the room of a full table it would give none.
        const std::size_t room = used < table_room ? table_room - used : 0;
        s.packets.resize(room);
        s.sizes.resize(room);
      }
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
        // Its room in the table is kept from now on, for the bundles after
        // it are looked at before it is taken.
        used += static_cast<unsigned>(s.packets.size());
        r.b = b;
        r.b.size = state.id.size;  // as it is now: the limit is on what is read
        r.file = file;
        r.state = state;
        r.kind = kind;
        r.whole = whole;
        r.ticket = inflater.queue(file, kind, whole, r.b.size, s);
        r.s = std::move(s);
        return looked::ready;
      }
    }
  }
  std::fclose(file);
  return looked::done;
}

// Steps 2 and 3 for a bundle looked at; false when it is to be looked at
// again once the batch is committed (see add_to_batch).
bool take(ready& r, bundle::ahead& inflater, const std::function<bool()>& let_go_ahead) {
  used -= static_cast<unsigned>(r.s.packets.size());
  const int added = add_to_batch(r.b, r.file, r.state, r.kind, r.whole, r.s,
                                 inflater.take(r.ticket), let_go_ahead);
  if (r.file != nullptr) std::fclose(r.file);
  if (added < 0) return false;
  used += static_cast<unsigned>(added);
  return true;
}

// A bundle looked at and not taken: it is left as it was.
void let_go(ready& r, bundle::ahead& inflater) {
  inflater.drop(r.ticket);
  used -= static_cast<unsigned>(r.s.packets.size());
  std::fclose(r.file);
}

// Bundles looked at ahead of the one being taken: as many are open at once,
// and the inflater works on them meanwhile.
constexpr std::size_t lookahead = 16;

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
  reset_batch();
  bundle::ahead inflater;
  std::deque<ready> window;
  std::deque<std::size_t> todo;  // bundles to look at, in their order
  for (std::size_t i = 0; i < bundles.size(); i++) todo.push_back(i);
  std::size_t ahead = lookahead;
  // A member could not be opened for want of a descriptor: the bundles
  // after the one being taken are closed and looked at again later, and
  // from then on the phase holds no more open than it takes.
  const auto let_go_ahead = [&] {
    ahead = 1;
    if (window.size() < 2) return false;
    while (window.size() > 1) {
      todo.push_front(window.back().index);
      let_go(window.back(), inflater);
      window.pop_back();
    }
    return true;
  };
  while (!unpack_stopped()) {
    bool no_file = false;
    while (window.size() < ahead && !todo.empty()) {
      ready r;
      const looked l =
          look_at(bundles[todo.front()], !window.empty() || !batch_empty(), inflater, r);
      if (l == looked::no_file) {
        no_file = true;
        break;
      }
      r.index = todo.front();
      todo.pop_front();
      if (l == looked::ready) window.push_back(std::move(r));
    }
    if (window.empty()) {
      if (!no_file) break;  // every bundle looked at
      // The batch holds every descriptor the process may have, and its
      // commit needs one more to sync: the last bundle of it waits.
      const std::string back = give_back_last();
      for (std::size_t i = 0; i < bundles.size() && !back.empty(); i++) {
        if (bundles[i].name == back) {
          todo.push_front(i);
          break;
        }
      }
      commit_batch();  // its files closed, the bundle is tried again
      continue;
    }
    ready& r = window.front();
    // Two bundles of one name in different case would write the same
    // member names: the first is committed before the second is taken.
    if (in_batch(lowercased(r.b.name))) commit_batch();
    if (unpack_stopped()) break;
    if (!take(r, inflater, let_go_ahead)) {
      let_go_ahead();
      todo.push_front(r.index);
      window.pop_front();
      commit_batch();
      continue;
    }
    window.pop_front();
    if (batch_full()) commit_batch();
  }
  for (ready& r : window) let_go(r, inflater);
  commit_batch();
}
