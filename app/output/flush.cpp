// Sort and flush. The order on disk matters more than the speed here: a
// source is deleted only after the messages read from it are written and
// synced, so that an interruption at any point leaves every message in a
// source, in an output, or in both. The sync is paid once per group: the
// flushes of a group only start their bytes on the way to the disk, and
// the group's sources are deleted at its end.
#include "app/output/flush.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/base/vorn.h"
#include "app/files/naming.h"
#include "app/options/options.h"
#include "app/output/duplicates.h"
#include "console/vidkit.h"
#include "platform/crashpoint.h"
#include "platform/dosfile.h"
#include "platform/filestate.h"

const char endoflinechars[4] = {'\x01', '\n', '\r', '\0'};
bool writefailed;
bool sourcechanged;
uint32_t sourcefirst;
bool sourceflushed;

namespace {

bool ends_line(unsigned char c) { return c == 0 || c == 1 || c == 10 || c == 13; }

// For each index entry once sorted, its place in the index before: the
// order the reader took the messages in, by which the duplicate check
// knows them.
std::vector<uint32_t> taken_order;

// Writes the messages of the index in its order, straight from the master
// buffer in batches: a copy through the stream's buffer and a system call
// per 32 KiB cost more than the sorting. Each message written is noted
// with its place in the output for the duplicate check. False after a
// failure.
bool write_messages() {
  constexpr uint32_t batch = 1024;
  dos::piece pieces[batch];
  const bool sorted = taken_order.size() == msgcount;
  int64_t at = std::ftell(outfile);
  for (uint32_t first = 0; first < msgcount; first += batch) {
    const uint32_t n = std::min(batch, msgcount - first);
    for (uint32_t i = 0; i < n; i++) {
      pieces[i] = {msgptr[first + i].buffer, static_cast<std::size_t>(msgptr[first + i].size)};
    }
    const std::size_t written = dos::write_pieces(outfile, pieces, n);
    const int err = errno;
    for (std::size_t i = 0; i < written; i++) {
      const uint32_t k = first + static_cast<uint32_t>(i);
      note_written(sorted ? taken_order[k] : k, at, msgptr[k].size);
      at += msgptr[k].size;
      totalmsgs++;
      crashpoint("write");
    }
    if (written != n) {
      output_failed_errno(err);
      return false;
    }
  }
  return true;
}

}  // namespace

void output_failed(const char* detail) {
  if (c_ti.cur_x != 1) cprintf("\r\n");
  cprintf("* Write failed: %s\r\n", detail);
  writefailed = true;
}

void output_failed_errno(int err) {
  char detail[80];
  std::snprintf(detail, sizeof detail, "%s: %s", outfilename, std::strerror(err));
  output_failed(detail);
}

int strlinecmp(const char* s1, const char* s2) {
  for (;; s1++, s2++) {
    const unsigned char a = static_cast<unsigned char>(*s1);
    const unsigned char b = static_cast<unsigned char>(*s2);
    if (a < b) return -1;
    if (a > b) return 1;
    if (ends_line(a)) return 0;
  }
}

int strlineicmp(const char* s1, const char* s2) {
  for (;; s1++, s2++) {
    const unsigned char a = static_cast<unsigned char>(upcase(*s1));
    const unsigned char b = static_cast<unsigned char>(upcase(*s2));
    if (a < b) return -1;
    if (a > b) return 1;
    if (ends_line(a)) return 0;
  }
}

int compare(const void* op1, const void* op2) {
  const msgpointer* m1 = static_cast<const msgpointer*>(op1);
  const msgpointer* m2 = static_cast<const msgpointer*>(op2);
  int r = strlinecmp(m1->area, m2->area);
  if (r != 0) return r;
  r = strlineicmp(m1->subject, m2->subject);
  if (r != 0) return r;
  if (m1->datetime < m2->datetime) return -1;
  return m1->datetime > m2->datetime ? 1 : 0;
}

namespace {

// A message's place in the order, for the sort: the first eight bytes of
// its area and of its upper-cased subject as big-endian numbers, so that
// most comparisons are two integer compares and never touch the buffer.
// Bytes after a line's end are zero: two keys that differ order their
// lines as compare does; two equal ones are equal lines when the line
// ended within them ("whole"), and otherwise need the rest of the lines.
struct sortkey {
  uint64_t area;
  uint64_t subject;
  uint32_t datetime;
  uint32_t index : 30;
  uint32_t areawhole : 1;
  uint32_t subjectwhole : 1;
};

template <bool fold>
uint64_t line_prefix(const char* s, bool& whole) {
  uint64_t key = 0;
  int i = 0;
  whole = false;
  for (; i < 8; i++) {
    const unsigned char c = static_cast<unsigned char>(fold ? upcase(s[i]) : s[i]);
    key = key << 8 | c;
    if (ends_line(c)) {
      whole = true;
      i++;
      break;
    }
  }
  return i == 8 ? key : key << (8 * (8 - i));
}

bool before(const sortkey& a, const sortkey& b) {
  if (a.area != b.area) return a.area < b.area;
  if (!a.areawhole) {
    const int r = strlinecmp(msgptr[a.index].area + 8, msgptr[b.index].area + 8);
    if (r != 0) return r < 0;
  }
  if (a.subject != b.subject) return a.subject < b.subject;
  if (!a.subjectwhole) {
    const int r = strlineicmp(msgptr[a.index].subject + 8, msgptr[b.index].subject + 8);
    if (r != 0) return r < 0;
  }
  return a.datetime < b.datetime;
}

}  // namespace

void sortstuff() {
  // The library's sort over compact keys in the order of compare: qsort's
  // calls through a pointer, and comparing strings in the master buffer,
  // cost more than building the keys and moving the index once.
  taken_order.resize(msgcount);
  if (msgcount < 2) {
    if (msgcount == 1) taken_order[0] = 0;
    return;
  }
  static std::vector<sortkey> keys;
  static std::vector<msgpointer> sorted;
  keys.resize(msgcount);
  for (uint32_t i = 0; i < msgcount; i++) {
    bool areawhole, subjectwhole;
    keys[i].area = line_prefix<false>(msgptr[i].area, areawhole);
    keys[i].subject = line_prefix<true>(msgptr[i].subject, subjectwhole);
    keys[i].datetime = msgptr[i].datetime;
    keys[i].index = i;
    keys[i].areawhole = areawhole;
    keys[i].subjectwhole = subjectwhole;
  }
  std::sort(keys.begin(), keys.end(), before);
  sorted.resize(msgcount);
  for (uint32_t i = 0; i < msgcount; i++) {
    sorted[i] = msgptr[keys[i].index];
    taken_order[i] = keys[i].index;
  }
  std::copy(sorted.begin(), sorted.end(), msgptr);
}

namespace {

// A damaged source whose good messages are on disk keeps its bytes for the
// sysop to look at, as <base>.bad, which no run reads again; but only the
// bytes that were read: mail written to it since would be in no output.
void keep_as_bad(const kllsource& k) {
  dos::filelock lock;
  const int same = dos::lock_if_unchanged(k.name.c_str(), k.id, lock);
  if (same > 0) {
    give_back_changed(k.name.c_str(), dos::state_error());
    return;
  }
  if (same < 0) return;  // stays listed, and is tried again at the next group's end
  const std::string name = k.name, origin = k.origin.empty() ? k.name : k.origin, damage = k.damage;
  forget_kll(name.c_str());
  char badname[namesize];
  if (c_ti.cur_x != 1) cprintf("\r\n");
  if (rename_keeping(name.c_str(), origin.substr(0, origin.find('.')).c_str(), "bad", badname) !=
      0) {
    dos::unlock(lock);
    cprintf("* %s (%s) keeps its name: %s\r\n", name.c_str(), damage.c_str(), dos::last_error());
    return;
  }
  dos::unlock(lock);
  cprintf("* %s kept as %s: %s\r\n", origin.c_str(), badname, damage.c_str());
  crashpoint("bad");
}

}  // namespace

void give_back_changed(const char* name, const char* why) {
  // What it holds now may be in no output, and what was read of it is in
  // one: it is read again with this run's outputs beside it, which drops
  // the messages already merged as duplicates.
  const kllsource* k = made_kll(name);
  const std::string kll = name, reason = why,
                    origin = k != nullptr && !k->origin.empty() ? k->origin : kll;
  forget_kll(kll.c_str());
  sourcechanged = true;
  if (c_ti.cur_x != 1) cprintf("\r\n");
  char newname[namesize];
  if (rename_to_packet(kll.c_str(), origin.substr(0, origin.find('.')).c_str(), newname) != 0) {
    cprintf("* %s; it keeps its name: %s\r\n", reason.c_str(), dos::last_error());
    return;
  }
  cprintf("* %s; it is %s again\r\n", reason.c_str(), newname);
  crashpoint("givenback");
}

void make_old_die(char* name) {
  // A .kll this run did not make may hold messages no output has yet; the
  // start of the next run reads it again.
  const kllsource* k = made_kll(name);
  if (k == nullptr) return;
  if (!k->damage.empty()) {
    keep_as_bad(*k);
    return;
  }
  const int r = dos::unlink_same(name, k->id);
  if (r < 0) {
    // Its messages are on disk in an output: it stays .kll, tried again at
    // the next group's end, and read again by the next run, which drops
    // them as duplicates of that output. Never silent: the sysop must know
    // why the directory does not empty.
    if (c_ti.cur_x != 1) cprintf("\r\n");
    cprintf("* Could not delete %s\r\n", dos::last_error());
    return;
  }
  if (r > 0) {
    give_back_changed(name, dos::last_error());
    return;
  }
  forget_kll(name);
  crashpoint("kill");
}

void dump_memory() {
  if (writefailed) return;
  if (msgcount == 0) {
    cprintf("Nothing in buffer.. ");
  } else {
    cprintf("%lu msgs: ", static_cast<unsigned long>(msgcount));
    cprintf("Sorting.. ");
    sortstuff();
    // A dry run writes into nothing and deletes nothing: it says what it would do.
    cprintf(dryrun ? "Would write.. " : "Writing.. ");
    sourceflushed = sourceflushed || msgcount > sourcefirst;
    sourcefirst = 0;
    if (!write_messages()) {
      msgcount = 0;
      return;
    }
  }
  cprintf(dryrun ? "Would kill completed sources... " : "Killing completed sources... ");
  // One sync per group, at its end, instead of one per flush: the disk
  // writes this flush while the next one is read and sorted.
  if (dos::start_writeback(outfile) != 0) {
    output_failed(dos::last_error());
    msgcount = 0;
    return;
  }
  msgcount = 0;
  cprintf("Continuing.\r\n");
}

bool kill_completed_sources(std::FILE* output, int group) {
  if (dryrun) return true;  // the output is a sink, and no source was renamed
  // Everything written must be on disk before a source goes. (The dropped
  // echomail kept of them, --keep-filtered, was synced at the group's end.)
  if (dos::commit(output) != 0) {
    output_failed(dos::last_error());
    return false;
  }
  note_synced(group);
  // Only the .kll this run made may go (make_old_die checks again): its own
  // list names them, with no walk over the directory.
  if (pending_klls() > 0) {
    each_kll_upto(group, make_old_die);
    crashpoint("flushed");
  }
  return true;
}
