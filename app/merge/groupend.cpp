#include "app/merge/groupend.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include "app/base/vorn.h"
#include "app/files/naming.h"
#include "app/options/options.h"
#include "app/output/flush.h"
#include "console/vidkit.h"
#include "platform/dosfile.h"

namespace {

// An output whose group is read and written to the end, not yet synced.
struct pendingoutput {
  std::FILE* file = nullptr;
  char name[sizeof outfilename] = "";
  char base[9] = "";
  bool hasmessages = false;
  int group = 0;
};

pendingoutput pending;

// Gives up the outputs of the groups whose sources get back their names:
// what they hold is in those sources again.
void abandon(const char* name) {
  if (dryrun) return;
  if (dos::unlink(name) != 0) {
    cprintf("* %s kept: %s\r\n", name, dos::last_error());
  }
}

// Syncs the pending output and deletes its group's sources. False when the
// sync failed: the output then holds nothing that is not still in a source.
bool settle(pendingoutput& p) {
  const bool synced = kill_completed_sources(p.file, p.group);
  if (std::fclose(p.file) != 0 && synced && !dryrun) output_failed_errno(errno);
  p.file = nullptr;
  if (!synced) return false;
  if (dryrun) {
    // Nothing was made that could be renamed or deleted.
  } else if (p.hasmessages) {
    note_new(p.base);
  } else if (dos::unlink(p.name) != 0) {
    // All its messages were dropped: a 60-byte packet no pass would take up.
    cprintf("* %s holds no message and could not be deleted: %s\r\n", p.name, dos::last_error());
  }
  return true;
}

}  // namespace

bool end_output(const char* base, bool hasmessages) {
  if (!writefailed &&
      std::fwrite(pktterminator, 1, sizeof pktterminator, outfile) != sizeof pktterminator) {
    output_failed_errno(errno);
  }
  if (!writefailed && dos::start_writeback(outfile) != 0) output_failed(dos::last_error());

  // The group before is whole whatever became of this one: its sync, begun
  // when it ended, has had this group's reading to get done; its sources go
  // now, unless the disk refused that.
  bool before = true;
  pendingoutput previous = pending;
  pending = pendingoutput{};
  if (previous.file != nullptr) before = settle(previous);

  // This group's sync runs while the next group is read.
  if (!writefailed && !dryrun && dos::commit_begin(outfile) != 0) {
    output_failed(dos::last_error());
  }
  if (writefailed) {
    keep_sources();
    std::fclose(outfile);
    outfile = nullptr;
    abandon(outfilename);
    if (!before) abandon(previous.name);
    return false;
  }
  pending.file = outfile;
  std::snprintf(pending.name, sizeof pending.name, "%s", outfilename);
  std::snprintf(pending.base, sizeof pending.base, "%s", base);
  pending.hasmessages = hasmessages;
  pending.group = kll_group();
  outfile = nullptr;
  return true;
}

bool settle_outputs() {
  if (pending.file == nullptr) return !writefailed;
  pendingoutput last = pending;
  pending = pendingoutput{};
  if (settle(last)) return true;
  keep_sources();
  abandon(last.name);
  return false;
}

void keep_sources() {
  const std::vector<kllsource> kept = noted_klls();
  for (const kllsource& k : kept) {
    if (k.group <= synced_group()) {
      // Its deletion failed and said so: one more try, else it stays .kll.
      char name[namesize];
      std::snprintf(name, sizeof name, "%s", k.name.c_str());
      make_old_die(name);
      continue;
    }
    const char* name = k.name.c_str();
    char newname[namesize];
    if (rename_to_packet(name, base_of(k.name).c_str(), newname) == 0) {
      forget_kll(name);
      cprintf("* Source kept: %s is %s again\r\n", name, newname);
    } else {
      cprintf("* Source kept as %s: %s\r\n", name, dos::last_error());
    }
  }
}
