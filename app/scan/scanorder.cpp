/*
 * Walks the current directory for files of one extension and hands each to a callback, which gets
 * the base name as its argument and the rest through the listed globals. The oldest-first walk
 * runs the plain one with a collecting callback that feeds a bounded heap, then replays what was
 * kept to the real callback. The two pointers below link those stages and are set only while the
 * listing runs, so the callback runs after they are cleared.
 */
#include "app/scan/scanorder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "app/base/vorn.h"
#include "platform/dosfile.h"

namespace {

oldest_packets* collecting;           // what parse_dir_oldest's listing is offered to
bool (*admitting)(const char* name);  // the files it may offer, when given

void collect(char*) {
  if (admitting != nullptr && !admitting(listedname)) return;
  collecting->offer(listedpacket{listedmtime, listedupper, listedname, listedid});
}

}  // namespace

bool name_matches(const char* name, const char* wanted) {
  const char* dot = std::strchr(name, '.');
  if (dot == nullptr || dot == name || std::strchr(dot + 1, '.') != nullptr) return false;
  const char* ext = dot + 1;
  if (*ext == '\0') return false;
  for (; *ext != '\0' && *wanted != '\0'; ext++, wanted++) {
    // Only the name's side is folded, so a lower-case letter in `wanted` would never match.
    if (upcase(*ext) != *wanted) return false;
  }
  return *ext == '\0' && *wanted == '\0';
}

const char* listedname = "";
const char* listedupper = "";
int64_t listedmtime;
dos::fileid listedid;

void parse_dir(const char* extension, dirfunc func) {
  dos::DIR* dir = dos::opendir("*.*");
  if (dir == nullptr) {
    std::fputs("* Unable to open directory\r\n", stdout);
    return;
  }

  char wanted[80];
  if (*extension == '.') extension++;
  std::size_t n = 0;
  for (; extension[n] != '\0' && n + 1 < sizeof wanted; n++) wanted[n] = upcase(extension[n]);
  wanted[n] = '\0';

  // The name is tested before the size is looked up: most entries of a busy
  // inbound are other programs' files, and a size costs a look at the disk.
  const auto keep = [](const char* name, const void* context) {
    return name_matches(name, static_cast<const char*>(context));
  };
  char buf[sizeof(dos::dirent::d_name)];
  while (const dos::dirent* entry = dos::readdir_if(dir, keep, wanted)) {
    // The dot is cut in a copy, because listedupper must still show the whole name.
    std::memcpy(buf, entry->d_name, sizeof buf);
    buf[sizeof buf - 1] = '\0';
    if (entry->d_size <= emptypktsize) continue;
    *std::strchr(buf, '.') = '\0';
    listedname = entry->d_ondisk;
    listedupper = entry->d_name;
    listedmtime = entry->d_mtime;
    listedid = dos::fileid{entry->d_dev, entry->d_ino, -1};
    func(buf);
    // Both point into the directory entry, so func has to copy a name it wants to keep.
    listedname = "";
    listedupper = "";
  }
  dos::closedir(dir);
}

bool taken_before(const listedpacket& a, const listedpacket& b) {
  if (a.mtime != b.mtime) return a.mtime < b.mtime;
  if (a.name != b.name) return a.name < b.name;
  return a.ondisk < b.ondisk;
}

oldest_packets::oldest_packets(std::size_t room, const listedpacket* after)
    : room_(room), after_(after) {}

void oldest_packets::offer(listedpacket packet) {
  // A packet equal to `after` is refused too, so the last one handed over does not come round
  // again.
  if (after_ != nullptr && !taken_before(*after_, packet)) return;
  // Counted before the room is checked: a count above the room tells the caller that more wait.
  eligible_++;
  if (room_ == 0) return;
  // With room for 2 and times 5 and 9 kept, a 7 pushes out the 9, while a 12 is turned away.
  if (heap_.size() == room_) {
    if (!taken_before(packet, heap_.front())) return;
    std::pop_heap(heap_.begin(), heap_.end(), taken_before);
    heap_.back() = std::move(packet);
  } else {
    heap_.push_back(std::move(packet));
  }
  std::push_heap(heap_.begin(), heap_.end(), taken_before);
}

std::vector<listedpacket> oldest_packets::take() {
  std::sort_heap(heap_.begin(), heap_.end(), taken_before);
  return std::exchange(heap_, {});
}

void parse_dir_oldest(const char* extension, dirfunc func, std::size_t (*room)(),
                      bool (*admit)(const char* name)) {
  listedpacket last;
  bool handed = false;
  // Say 5 files wait and there is room for 3: if func takes 2 of those, room() gives 1 and the
  // next walk starts after the third.
  for (std::size_t wanted = room(); wanted != 0; wanted = room()) {
    oldest_packets pick(wanted, handed ? &last : nullptr);
    collecting = &pick;
    admitting = admit;
    parse_dir(extension, collect);
    collecting = nullptr;
    admitting = nullptr;
    const bool rest_waits = pick.eligible() > wanted;
    std::vector<listedpacket> batch = pick.take();
    for (const listedpacket& p : batch) {
      char base[sizeof(dos::dirent::d_name)];
      std::snprintf(base, sizeof base, "%s", p.name.c_str());
      if (char* dot = std::strchr(base, '.')) *dot = '\0';
      // listedupper stays empty during this replay.
      listedname = p.ondisk.c_str();
      listedid = p.id;
      listedmtime = p.mtime;
      func(base);
    }
    // Emptied before the batch that owns the string goes away.
    listedname = "";
    if (!rest_waits || batch.empty()) return;
    last = std::move(batch.back());
    handed = true;
  }
}
