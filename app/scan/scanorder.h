// The listing of the directory: the files of one extension, in the order the
// directory gives them (parse_dir), or in the order in which a run takes its
// packets: oldest first, by modification time and then by name, as the
// tossers of a node take them. The table has room for a fixed number of
// packets; when more wait, the oldest are taken and the newest are left
// untouched for the next run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/base/vorn.h"
#include "platform/dosfile.h"

using dirfunc = void (*)(char* name);

// True when `name` is <base>.<ext> with exactly one dot, a nonempty base and
// an extension equal to `wanted` (upper case, no dot) ignoring case.
bool name_matches(const char* name, const char* wanted);
// Calls `func` with the base name of every listed file larger than 60 bytes
// named <base>.<ext> where <ext> equals `extension` ignoring case (a leading
// '.' in `extension` is ignored). Symbolic links are not listed.
void parse_dir(const char* extension, dirfunc func);
// While parse_dir calls its `func`: the whole name of that file as spelled
// on disk, which is the file to open or rename (not a case twin of it).
extern const char* listedname;
// ... and the same name as listed (upper case), its modification time and
// the file it stood for.
extern const char* listedupper;
extern int64_t listedmtime;
extern dos::fileid listedid;
// One packet file as the listing reported it.
struct listedpacket {
  int64_t mtime = 0;   // modification time, nanoseconds since 1970
  std::string name;    // whole name as listed (upper case)
  std::string ondisk;  // the same name as spelled on disk
  dos::fileid id;      // the file the name stood for
};

// True when `a` is taken before `b`: it is older, or as old with a lower name
// as listed, then as spelled (so that case twins have an order too).
bool taken_before(const listedpacket& a, const listedpacket& b);

// Keeps, of the packets offered, the `room` that are taken first, leaving
// out those not taken after `after` (when given): memory stays within
// `room` entries however many packets wait.
class oldest_packets {
 public:
  oldest_packets(std::size_t room, const listedpacket* after);
  void offer(listedpacket packet);
  // How many offered packets came after `after`, kept or not.
  std::size_t eligible() const { return eligible_; }
  // The packets kept, oldest first; leaves none kept.
  std::vector<listedpacket> take();

 private:
  std::size_t room_;
  const listedpacket* after_;
  std::size_t eligible_ = 0;
  std::vector<listedpacket> heap_;  // a heap by taken_before: the newest kept in front
};

// As parse_dir(extension, func), but hands the files over oldest first, and
// only as many as `room()` says are wanted: the listing is walked again for
// the next oldest while func has taken fewer than it was handed (a file that
// turned out not to be a packet leaves room) and more files wait. When
// `admit` is given, only the files for whose name as spelled on disk it is
// true are handed over.
void parse_dir_oldest(const char* extension, dirfunc func, std::size_t (*room)(),
                      bool (*admit)(const char* name) = nullptr);
