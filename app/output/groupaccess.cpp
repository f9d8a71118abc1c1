#include "app/output/groupaccess.h"

#include "app/options/options.h"
#include "console/vidkit.h"
#include "platform/ownership.h"

namespace {

bool noted;              // a source of the group was looked at
bool unknown;            // one could not be: its access is not known
uint32_t commonmode;     // the permission bits all of them have
bool sameowner;          // all of them have one owner and group
dos::access firstowner;  // the first one's

void say_failed(const char* name, const char* what, const char* reason) {
  if (c_ti.cur_x != 1) cprintf("\r\n");
  cprintf("* Could not set the %s of %s: %s\r\n", what, name, reason);
}

}  // namespace

void groupaccess_begin() {
  noted = false;
  unknown = false;
  commonmode = 0777;
  sameowner = true;
  dos::creation_mask();  // read now, before the sync thread can be running
}

void groupaccess_note(const dos::held& hold, std::FILE* source) {
  dos::access a;
  if (!(hold.fd >= 0 ? dos::access_of(hold, a) : dos::access_of(source, a))) {
    unknown = true;  // the group's files keep their maker's access
    return;
  }
  if (!noted) firstowner = a;
  commonmode &= a.mode;
  sameowner = sameowner && a.uid == firstowner.uid && a.gid == firstowner.gid;
  noted = true;
}

void groupaccess_give(std::FILE* file, const char* name) {
  if (dryrun || !noted || unknown || file == nullptr) return;
  if (dos::may_give_away()) {
    dos::access owner = firstowner;
    if (!sameowner && !dos::directory_access(owner)) {
      say_failed(name, "owner", "the directory cannot be looked at");
      return;
    }
    if (const char* why = dos::set_owner(file, owner.uid, owner.gid)) {
      say_failed(name, "owner", why);
      return;
    }
  }
  if (const char* why = dos::set_mode(file, commonmode & ~dos::creation_mask())) {
    say_failed(name, "mode", why);
  }
}
