#include "app/bundles/bundlebatch.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "app/base/printable.h"
#include "app/base/vorn.h"
#include "app/bundles/bundlenames.h"
#include "app/files/naming.h"
#include "console/vidkit.h"
#include "platform/crashpoint.h"
#include "platform/dosfile.h"
#include "platform/ownership.h"

namespace {

// A batch ends at any of these, or after the last bundle.
constexpr std::size_t most_bundles = 64;
constexpr unsigned most_members = 512;
constexpr int64_t most_bytes = int64_t{256} << 20;

struct made {
  std::string member;  // as named in the archive
  std::string file;    // B.<k>.pkw, then the packet name
  int64_t size;
  std::string fresh;  // the packet name it is to have, without extension
};

// A bundle of the batch: renamed B.unp, its members written, not synced.
struct pending {
  dos::entry b;                  // as listed, spelled as on disk
  std::FILE* file;               // the bundle, open and locked
  dos::filestate state;          // as surveyed: its commit point checks it
  std::vector<std::FILE*> open;  // members written and not yet synced
  std::vector<made> members;
  unsigned created = 0;  // B.1.pkw .. B.<created>.pkw exist
  std::string stop;      // damage or a limit after the members
  bool limit = false;
};

std::vector<pending> batch;
unsigned members;  // in the batch
int64_t bytes;     // written in the batch
bool full;         // no more files could be opened
bool stopped;      // a write failed

void close_members(pending& p) {
  for (std::FILE* f : p.open) std::fclose(f);
  p.open.clear();
  if (p.file != nullptr) std::fclose(p.file);
  p.file = nullptr;
}

// What the line of a bundle rolled back says, when its name is back.
enum class said { failed, untouched, nothing };

// Step R for bundles not committed: their members are scratch and go, the
// directory is synced (a member must not outlive its bundle's old name),
// then each bundle gets its name back.
void roll_back(std::vector<pending*> bundles, const std::string& why, said line) {
  for (pending* p : bundles) {
    close_members(*p);
    const std::string lower = lowercased(p->b.name);
    for (unsigned k = 1; k <= p->created; k++) dos::unlink(member_name(lower, k).c_str());
  }
  dos::sync_directory();
  for (pending* p : bundles) {
    const char* name = p->b.name.c_str();
    const std::string unp = unpacking_name(p->b.name);
    if (dos::rename_spelled(unp.c_str(), name) != 0) {
      cprintf("* Could not unpack %s: %s; left as %s for the next run\r\n", name, why.c_str(),
              unp.c_str());
    } else if (line == said::untouched) {
      cprintf("* %s holds %s: left untouched for the tosser\r\n", name, why.c_str());
    } else if (line == said::failed) {
      cprintf("* Could not unpack %s: %s; left as it was\r\n", name, why.c_str());
    }
  }
}

// A write failed: nothing of the batch is committed, and the phase ends.
void roll_back_batch(const std::string& why) {
  std::vector<pending*> all;
  for (pending& p : batch) all.push_back(&p);
  roll_back(all, why, said::failed);
  batch.clear();
  members = 0;
  bytes = 0;
  stopped = true;
}

// Syncs the members written so far and closes them; they stay scratch
// until their bundle's commit point. Empty, or why it failed.
std::string sync_members() {
  std::vector<std::FILE*> all;
  for (pending& p : batch) all.insert(all.end(), p.open.begin(), p.open.end());
  std::string failure;
  if (dos::sync_together(all.data(), all.size()) != 0) failure = dos::last_error();
  for (std::FILE* f : all) {
    if (std::fclose(f) != 0 && failure.empty()) failure = std::strerror(errno);
  }
  for (pending& p : batch) p.open.clear();
  return failure;
}

// A member file as the extractor writes it.
class file_sink : public bundle::sink {
 public:
  explicit file_sink(std::FILE* file) : file_(file) {}
  bool put(const void* bytes, std::size_t n) override {
    return std::fwrite(bytes, 1, n, file_) == n;
  }

 private:
  std::FILE* file_;
};

// Gives a member the bundle's access (`a`, when it could be looked at) and
// modification time.
const char* finish_member(std::FILE* out, const dos::access* a, int64_t mtime) {
  if (a != nullptr) {
    if (const char* why = dos::set_mode(out, a->mode)) return why;
    if (dos::may_give_away()) {
      if (const char* why = dos::set_owner(out, a->uid, a->gid)) return why;
    }
  }
  if (dos::set_mtime(out, mtime) != 0) return std::strerror(errno);
  return nullptr;
}

bool no_descriptor(int err) { return err == EMFILE || err == ENFILE; }

// A member file, new: when the process may open no more, the members open
// are synced and closed, or else the bundles the caller opened ahead are
// let go, and the batch ends after this bundle. `no_room` tells a failure
// for want of a descriptor that neither could mend.
std::FILE* create_member(const std::string& pkw, const std::function<bool()>& let_go,
                         std::string& failure, bool& no_room) {
  const auto create = [&pkw] { return dos::_fsopen(pkw.c_str(), "wbx", dos::SH_DENYRW); };
  std::FILE* out = create();
  if (out != nullptr) return out;
  int err = errno;
  bool any = false;
  for (const pending& p : batch) any = any || !p.open.empty();
  if (any) {
    full = true;
    failure = sync_members();
    if (!failure.empty()) return nullptr;
    out = create();
    if (out != nullptr) return out;
    err = errno;
  }
  std::string why = dos::last_error();
  if (no_descriptor(err) && let_go()) {
    full = true;
    out = create();
    if (out != nullptr) return out;
    err = errno;
    why = dos::last_error();
  }
  failure = why;
  no_room = no_descriptor(err);
  return nullptr;
}

// The last bundle of the batch is rolled back with no line, to be taken
// again after the batch's commit; the batch ends.
void drop_last(const std::string& why) {
  pending& p = batch.back();
  for (const made& m : p.members) bytes -= m.size;
  members -= static_cast<unsigned>(p.members.size());
  roll_back({&p}, why, said::nothing);
  batch.pop_back();
  full = true;
}

// The commit point of one bundle: 0, or why it was rolled back instead.
int commit_one(pending& p, std::string& why) {
  const std::string unp = unpacking_name(p.b.name);
  int c;
  if (p.stop.empty()) {
    c = dos::unlink_same(unp.c_str(), p.state.id);
  } else {
    dos::filelock lock;
    c = dos::lock_if_unchanged(unp.c_str(), p.state.id, lock);
    if (c == 0) c = dos::rename_spelled(unp.c_str(), damaged_name(p.b.name).c_str());
    dos::unlock(lock);
  }
  if (c != 0) why = c == 1 ? "it changed while it was unpacked" : dos::last_error();
  return c;
}

// Fresh names for the members of the committed bundles, all picked before
// any is given: a lookup after a change to the directory reads all of it
// anew, and one reading per member would cost more than the inflating.
void pick_names(const std::vector<bool>& committed) {
  for (std::size_t i = 0; i < batch.size(); i++) {
    if (!committed[i]) continue;
    for (made& m : batch[i].members) {
      char base[9];
      if (freshname(base)) m.fresh = base;
    }
  }
}

// Step 5 and the lines of a committed bundle.
void name_members(pending& p, bool synced) {
  int64_t total = 0;
  for (made& m : p.members) {
    total += m.size;
    char newname[namesize];
    // A member left as .pkw is taken up by the next run.
    if (synced && !m.fresh.empty() &&
        rename_to_packet(m.file.c_str(), m.fresh.c_str(), newname) == 0) {
      m.file = newname;
    }
  }
  const char* name = p.b.name.c_str();
  const auto count = static_cast<unsigned>(p.members.size());
  const char* plural = count == 1 ? "" : "s";
  cprintf("\xFA %s: %u packet%s, %lu bytes unpacked\r\n", name, count, plural,
          static_cast<unsigned long>(total));
  for (const made& m : p.members) {
    cprintf("    %s as %s, %lu bytes\r\n", printable(m.member).c_str(), m.file.c_str(),
            static_cast<unsigned long>(m.size));
  }
  if (!p.stop.empty()) {
    cprintf(p.limit ? "* %s passes a limit (%s): %u packet%s before it taken, kept as %s\r\n"
                    : "* %s is damaged (%s): %u packet%s before the damage taken, kept as %s\r\n",
            name, p.stop.c_str(), count, plural, damaged_name(p.b.name).c_str());
  }
}

}  // namespace

int add_to_batch(const dos::entry& b, std::FILE*& file, const dos::filestate& state,
                 bundle::kind kind, bool whole, const bundle::survey& s,
                 std::unique_ptr<bundle::inflated> early, const std::function<bool()>& let_go) {
  const std::string unp = unpacking_name(b.name);
  if (dos::rename_spelled(b.name.c_str(), unp.c_str()) != 0) {
    cprintf("* Could not unpack %s: %s; left as it was\r\n", b.name.c_str(), dos::last_error());
    return 0;
  }
  batch.push_back({b, file, state, {}, {}, 0, s.stop, s.limit});
  file = nullptr;  // the batch's now: the lock stays until the commit point
  pending& p = batch.back();
  const std::string lower = lowercased(b.name);
  std::unique_ptr<bundle::members> from = std::move(early);
  if (!from) from = std::make_unique<bundle::extractor>(p.file, kind, whole, b.size);
  dos::access access;
  const bool known = dos::access_of(p.file, access);
  std::string failure;
  bool no_room = false;
  for (unsigned k = 1; k <= s.packets.size(); k++) {
    const std::string pkw = member_name(lower, k);
    std::FILE* out = create_member(pkw, let_go, failure, no_room);
    if (out == nullptr) break;
    p.created = k;
    int64_t written = 0;
    file_sink to(out);
    const int r = from->next(to, written);
    if (r == 1 || r == 2) {
      // Damage or a limit: what this member holds stays in the .bad. Not a
      // packet: the bundle is the tosser's.
      std::fclose(out);
      dos::unlink(pkw.c_str());
      p.created = k - 1;
      if (r == 2) {
        roll_back({&p}, from->stop(), said::untouched);
        batch.pop_back();
        return 0;
      }
      p.stop = from->stop();
      p.limit = from->limit();
      break;
    }
    const char* why =
        r < 0 ? std::strerror(errno) : finish_member(out, known ? &access : nullptr, b.mtime);
    // The disk starts on it now, while the next members inflate: the
    // batch's sync then has little left to wait for.
    if (why == nullptr && dos::start_writeback(out) != 0) why = dos::last_error();
    if (why != nullptr) {
      failure = pkw + ": " + why;
      std::fclose(out);
      break;
    }
    p.open.push_back(out);
    p.members.push_back({s.packets[k - 1], pkw, written, {}});
    members++;
    bytes += written;
  }
  if (!failure.empty() && no_room && batch.size() > 1) {
    // The bundles before it in the batch hold the descriptors: it is taken
    // again after their commit, which closes them.
    drop_last(failure);
    return -1;
  }
  if (!failure.empty()) {
    roll_back_batch(failure);
    return 0;
  }
  return static_cast<int>(p.members.size());
}

bool batch_full() {
  return full || batch.size() >= most_bundles || members >= most_members || bytes >= most_bytes;
}

bool batch_empty() { return batch.empty(); }

std::string give_back_last() {
  if (batch.size() < 2) return "";
  const std::string name = batch.back().b.name;
  drop_last("");
  return name;
}

bool in_batch(const std::string& lowercase) {
  for (const pending& p : batch) {
    if (lowercased(p.b.name) == lowercase) return true;
  }
  return false;
}

void commit_batch() {
  if (!batch.empty()) {
    const std::string failure = sync_members();
    if (!failure.empty()) {
      roll_back_batch(failure);
    } else {
      crashpoint("unpack/extracted");
      // Step 4, the commit points: from each on, the members are the mail.
      std::vector<bool> committed;
      for (pending& p : batch) {
        std::fclose(p.file);  // our lock goes: the deletion takes its own
        p.file = nullptr;
        std::string why;
        committed.push_back(commit_one(p, why) == 0);
        if (!committed.back()) roll_back({&p}, why, said::failed);
      }
      // Before any member has a packet name, no bundle may come back in a
      // power cut: the directory is synced once for them all.
      const bool synced = dos::sync_directory() == 0;
      const std::string error = synced ? "" : dos::last_error();
      crashpoint("unpack/committed");
      if (synced) pick_names(committed);
      for (std::size_t i = 0; i < batch.size(); i++) {
        if (!committed[i]) continue;
        name_members(batch[i], synced);
        if (!synced) {
          cprintf("* %s; the packets of %s are read by the next run\r\n", error.c_str(),
                  batch[i].b.name.c_str());
        }
      }
    }
  }
  batch.clear();
  members = 0;
  bytes = 0;
  full = false;
}

bool unpack_stopped() { return stopped; }

void reset_batch() {
  batch.clear();
  members = 0;
  bytes = 0;
  full = false;
  stopped = false;
}
