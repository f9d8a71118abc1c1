#include "app/bundletakeup.h"

#include <string>
#include <vector>

#include "app/bundlenames.h"
#include "app/naming.h"
#include "app/options.h"
#include "app/vorn.h"
#include "console/vidkit.h"
#include "platform/dosentries.h"
#include "platform/dosfile.h"

namespace {

bool leftover_entry(const char* name) {
  return !bundle_of_unpacking(name).empty() || !bundle_of_member(name).empty();
}

// A bundle not committed: its members go, then it gets its name back.
void restore(const std::string& unp, const std::vector<dos::entry>& entries) {
  const std::string bundle = bundle_of_unpacking(unp.c_str());
  if (dryrun) {
    cprintf("\xFA %s left half unpacked by an interrupted run: would be %s again (dry run)\r\n",
            unp.c_str(), bundle.c_str());
    return;
  }
  const std::string wanted = lowercased(bundle);
  bool left = false;
  for (const dos::entry& e : entries) {
    if (lowercased(bundle_of_member(e.name.c_str())) != wanted) continue;
    if (dos::unlink(e.name.c_str()) != 0) {
      cprintf("* %s left by an interrupted run could not be deleted: %s\r\n", e.name.c_str(),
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

// A member of a committed bundle: mail whose only copy it is.
void read_again(const std::string& name) {
  if (dryrun) {
    cprintf("\xFA %s left by an interrupted run, read by the next run (dry run)\r\n", name.c_str());
    return;
  }
  char base[9];
  char newname[namesize];
  if (freshname(base) && rename_to_packet(name.c_str(), base, newname) == 0) {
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
  std::vector<std::string> unpacking;  // lower-case bundles of the .unp found
  for (const dos::entry& e : entries) {
    if (e.link || !e.regular) continue;
    const std::string bundle = bundle_of_unpacking(e.name.c_str());
    if (bundle.empty()) continue;
    unpacking.push_back(lowercased(bundle));
    restore(e.name, entries);
  }
  for (const dos::entry& e : entries) {
    if (e.link || !e.regular) continue;
    const std::string bundle = lowercased(bundle_of_member(e.name.c_str()));
    if (bundle.empty()) continue;
    bool committed = true;
    for (const std::string& u : unpacking) committed = committed && u != bundle;
    if (committed) read_again(e.name);
  }
}
