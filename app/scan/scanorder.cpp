#include "app/scan/scanorder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "app/scan/dirscan.h"

namespace {

oldest_packets* collecting;           // what parse_dir_oldest's listing is offered to
bool (*admitting)(const char* name);  // the files it may offer, when given

void collect(char*) {
  if (admitting != nullptr && !admitting(listedname)) return;
  collecting->offer(listedpacket{listedmtime, listedupper, listedname, listedid});
}

}  // namespace

bool taken_before(const listedpacket& a, const listedpacket& b) {
  if (a.mtime != b.mtime) return a.mtime < b.mtime;
  if (a.name != b.name) return a.name < b.name;
  return a.ondisk < b.ondisk;
}

oldest_packets::oldest_packets(std::size_t room, const listedpacket* after)
    : room_(room), after_(after) {}

void oldest_packets::offer(listedpacket packet) {
  if (after_ != nullptr && !taken_before(*after_, packet)) return;
  eligible_++;
  if (room_ == 0) return;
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
      listedname = p.ondisk.c_str();
      listedid = p.id;
      listedmtime = p.mtime;
      func(base);
    }
    listedname = "";
    if (!rest_waits || batch.empty()) return;
    last = std::move(batch.back());
    handed = true;
  }
}
