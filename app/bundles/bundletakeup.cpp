#include "app/bundles/bundletakeup.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/base/vorn.h"
#include "app/bundles/bundlenames.h"
#include "app/files/naming.h"
#include "app/options/options.h"
#include "console/vidkit.h"
#include "platform/dosentries.h"
#include "platform/dosfile.h"

namespace {

bool leftover_entry(const char* name) {
  return !bundle_of_unpacking(name).empty() || !bundle_of_member(name).empty();
}

// A bundle not committed: its members (`members`) go, then it gets its
// name back.
void restore(const std::string& unp, const std::vector<const dos::entry*>& members) {
  const std::string bundle = bundle_of_unpacking(unp.c_str());
  if (dryrun) {
    cprintf("\xFA %s left half unpacked by an interrupted run: would be %s again (dry run)\r\n",
            unp.c_str(), bundle.c_str());
    return;
  }
  bool left = false;
  for (const dos::entry* e : members) {
    if (dos::unlink(e->name.c_str()) != 0) {
      cprintf("* %s left by an interrupted run could not be deleted: %s\r\n", e->name.c_str(),
              dos::last_error());
      left = true;
    }
  }
  // A member still there beside the bundle would be read as committed mail
  // by the next run: the bundle keeps its .unp name until all are gone.
  if (left) return;
  dos::sync_directory();
  if (dos::rename_spelled(unp.c_str(), bundle.c_str()) != 0) {
    cprintf("* %s left half unpacked by an interrupted run could not be renamed: %s\r\n",
            unp.c_str(), dos::last_error());
    return;
  }
  cprintf("\xFA %s left half unpacked by an interrupted run: %s again\r\n", unp.c_str(),
          bundle.c_str());
}

// A member of a committed bundle: mail whose only copy it is. `base` is
// the fresh name picked for it, empty when none could be.
void read_again(const std::string& name, const std::string& base) {
  char newname[namesize];
  if (!base.empty() && rename_to_packet(name.c_str(), base.c_str(), newname) == 0) {
    note_leftover(newname);
    cprintf("\xFA %s left by an interrupted run, read again as %s\r\n", name.c_str(), newname);
  } else {
    cprintf("* %s left by an interrupted run could not be renamed: %s\r\n", name.c_str(),
            dos::last_error());
  }
}

}  // namespace

void takeup_bundles() {
  std::vector<dos::entry> entries;
  if (!dos::list_entries(leftover_entry, entries)) return;
  // The members of each bundle, by its lower-case name: one pass over the
  // listing, however many bundles and members there are.
  std::unordered_map<std::string, std::vector<const dos::entry*>> members_of;
  for (const dos::entry& e : entries) {
    const std::string bundle = bundle_of_member(e.name.c_str());
    if (!bundle.empty()) members_of[lowercased(bundle)].push_back(&e);
  }
  std::unordered_set<std::string> unpacking;  // lower-case bundles of the .unp found
  for (const dos::entry& e : entries) {
    if (e.link || !e.regular) continue;
    const std::string bundle = bundle_of_unpacking(e.name.c_str());
    if (bundle.empty()) continue;
    const std::string lower = lowercased(bundle);
    unpacking.insert(lower);
    restore(e.name, members_of[lower]);
  }
  std::vector<const dos::entry*> committed;
  for (const dos::entry& e : entries) {
    if (e.link || !e.regular) continue;
    const std::string bundle = lowercased(bundle_of_member(e.name.c_str()));
    if (!bundle.empty() && unpacking.count(bundle) == 0) committed.push_back(&e);
  }
  if (dryrun) {
    for (const dos::entry* e : committed) {
      cprintf("\xFA %s left by an interrupted run, read by the next run (dry run)\r\n",
              e->name.c_str());
    }
    return;
  }
  // Every fresh name is picked before any member is renamed: a lookup after
  // a change to the directory reads all of it anew, and one reading per
  // member would make the take-up of thousands cost their square.
  std::vector<std::string> fresh;
  for (std::size_t i = 0; i < committed.size(); i++) {
    char base[9];
    fresh.push_back(freshname(base) ? base : "");
  }
  for (std::size_t i = 0; i < committed.size(); i++) read_again(committed[i]->name, fresh[i]);
}
