// Directory scan: lists the packets of the current directory into the table
// dirfiles with their header signatures, and walks the directory or the table
// for the later passes.
#include "app/scan/dirscan.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/base/crc_32.h"
#include "app/base/exitcodes.h"
#include "app/base/simulate.h"
#include "app/base/vorn.h"
#include "app/files/naming.h"
#include "app/options/options.h"
#include "app/scan/scanorder.h"
#include "console/vidkit.h"
#include "platform/dosfile.h"

namespace {

constexpr int32_t maxdirfiles = 3200;   // room in the table while the scan runs
constexpr std::size_t maxbasename = 8;  // DOS base names

// A type 2.2 header holds its points at offsets 4 and 6 and reserved bytes
// at 8..15; only the reserved bytes are masked, and its sub-version word
// at 16 stays in.
constexpr std::size_t type22_mask_offset = 8;
constexpr std::size_t type22_mask_length = 8;

bool is_type22(const pktheadertype& h) {
  uint16_t subversion;
  std::memcpy(&subversion, reinterpret_cast<const unsigned char*>(&h) + pkthdr_subversion_offset,
              sizeof subversion);
  return subversion == 2;
}

struct maskrange {
  std::size_t offset;
  std::size_t length;
};

// The bytes left out of comparisons between `a` and `b`: those masked in
// both. Type 2.2 keeps its points (offsets 4..7) and its sub-version word,
// so a 2.2 header never matches a 2+ header or one for another point.
maskrange common_mask(const pktheadertype& a, const pktheadertype& b) {
  if (is_type22(a) || is_type22(b)) return {type22_mask_offset, type22_mask_length};
  return {pkthdr_mask_offset, pkthdr_mask_length};
}

// The spelling on disk of every table entry, by index: the table keeps the
// base names only, upper-cased, and packets whose names differ in case
// alone are different packets.
std::vector<std::string> spellings;
std::vector<dos::fileid> identities;  // by index, as listed
std::vector<dos::held> holds;         // by index, while the table has them

int32_t tablesize = maxdirfiles;  // room in the table of this run

std::size_t table_room() { return static_cast<std::size_t>(tablesize - totaldirfiles); }

bool not_leftover(const char* name) { return !taken_up(name); }

}  // namespace

dos::fileid listed_id(int32_t entry) {
  return entry >= 0 && static_cast<std::size_t>(entry) < identities.size()
             ? identities[static_cast<std::size_t>(entry)]
             : dos::fileid{};
}

dos::held& listed_hold(int32_t entry) {
  static dos::held none;
  none = dos::held{};
  return entry >= 0 && static_cast<std::size_t>(entry) < holds.size()
             ? holds[static_cast<std::size_t>(entry)]
             : none;
}

bool read_header(const char* name, const dos::held& hold, pktheadertype& header) {
  if (hold.fd >= 0) {
    return dos::read_held(hold, &header, sizeof header, 0) == static_cast<long>(sizeof header);
  }
  std::FILE* file = dos::open_exact(name, "rb", dos::SH_DENYRW);
  if (file == nullptr) return false;
  std::setvbuf(file, nullptr, _IONBF, 0);  // one read of the header, no buffer to size
  const bool whole = std::fread(&header, 1, sizeof header, file) == sizeof header;
  std::fclose(file);
  return whole;
}

const char* listed_name(int32_t entry) {
  return entry >= 0 && static_cast<std::size_t>(entry) < spellings.size()
             ? spellings[static_cast<std::size_t>(entry)].c_str()
             : "";
}

uint32_t header_signature(const pktheadertype& header) {
  pktheadertype masked = header;
  const maskrange m = common_mask(header, header);
  std::memset(reinterpret_cast<unsigned char*>(&masked) + m.offset, 0, m.length);
  return crc32_block(&masked, static_cast<int>(sizeof masked), 0xFFFFFFFFu);
}

void mask_header(pktheadertype& candidate, const pktheadertype& group) {
  const maskrange m = common_mask(candidate, group);
  std::memcpy(reinterpret_cast<unsigned char*>(&candidate) + m.offset,
              reinterpret_cast<const unsigned char*>(&group) + m.offset, m.length);
}

void process_dirfiles(char* s) {
  if (totaldirfiles >= tablesize) return;
  if (std::strlen(s) > maxbasename) {
    cprintf("Filename: %s.%s is too long; DOS name limitations are in effect.\r\n", s, pkte);
    return;
  }

  char filename[80];
  const int length = std::snprintf(filename, sizeof filename, "%s", listedname);
  if (length < 0 || length >= static_cast<int>(sizeof filename)) return;
  // Held from here until it is read and renamed; a process that may open no more
  // files opens it again by name when it is read.
  dos::held hold = dos::hold_exact(filename);
  if (hold.fd < 0 && !hold.full) return;  // gone, a link, or another's
  pktheadertype newpkthdr;
  if (!read_header(filename, hold, newpkthdr) || newpkthdr.pkttype != 2) {
    dos::release(hold);  // not even a header: nothing to sign
    return;
  }

  dirfiletype& entry = dirfiles[totaldirfiles];
  std::memcpy(entry.name, s, std::strlen(s) + 1);
  entry.crc = header_signature(newpkthdr);
  spellings.resize(static_cast<std::size_t>(totaldirfiles));
  spellings.emplace_back(filename);
  identities.resize(static_cast<std::size_t>(totaldirfiles));
  identities.push_back(listedid);
  holds.resize(static_cast<std::size_t>(totaldirfiles));
  holds.push_back(hold);
  cprintf("\x10 %3lu File: %12s Signature: %lx\r", static_cast<unsigned long>(totaldirfiles + 1),
          filename, static_cast<unsigned long>(entry.crc));
  totaldirfiles++;
}

void getdirfiles() {
  totaldirfiles = 0;
  spellings.clear();
  identities.clear();
  for (dos::held& hold : holds) dos::release(hold);
  holds.clear();
  // What an interrupted run left is read whatever its number and its age:
  // its sources and its output hold the same messages, and only when they
  // are read in one run are the copies dropped. Its .kll keep their old
  // times and its .new is the newest file, so the cap on the packets
  // taken, oldest first, would part them. When the leftovers alone pass
  // the table's room, the table grows for them.
  tablesize = std::max(maxdirfiles, static_cast<int32_t>(taken_up_count()));
  dirfiles = reinterpret_cast<dirfiletype*>(
      sim_calloc(static_cast<uint32_t>(tablesize), sizeof(dirfiletype)));
  if (dirfiles == nullptr) {
    cprintf("* Could not allocate directory information table\r\n");
    std::exit(exit_usage);
  }

  const uint8_t wy = c_ti.cur_y;
  cprintf("Getting directory of files and their header information.\r\n");
  cprintf("(This may take a moment if you have quite a few files.)\r\n");
  // Oldest first: which packet a group's output is named after and takes
  // its header from must not depend on the order the file system lists them.
  // The leftovers first, then the packets in the room left. A dry run reads
  // the leftovers where they lie, instead of giving them packet names first.
  if (taken_up_count() == 0) {
    // Nothing was left: one walk, as ever.
  } else if (dryrun) {
    parse_dir_oldest(".KLL", process_dirfiles, table_room, taken_up);
    parse_dir_oldest(".NEW", process_dirfiles, table_room, taken_up);
  } else {
    parse_dir_oldest(pkte, process_dirfiles, table_room, taken_up);
  }
  parse_dir_oldest(pkte, process_dirfiles, table_room,
                   taken_up_count() == 0 ? nullptr : not_leftover);

  // A shrink in place keeps the block; only a shrink to nothing frees it.
  dirfiletype* shrunk = reinterpret_cast<dirfiletype*>(
      sim_realloc(dirfiles, static_cast<uint32_t>(totaldirfiles) * sizeof(dirfiletype)));
  if (shrunk != nullptr || totaldirfiles == 0) dirfiles = shrunk;

  // The summary line takes the place of the two lines above and the last
  // progress line.
  const uint8_t rows[] = {static_cast<uint8_t>(wy + 1), static_cast<uint8_t>(wy + 2), wy};
  for (const uint8_t row : rows) {
    gotoxy(1, row);
    clreol();
  }
  cprintf("\xFE %lu files to process.\r\n", static_cast<unsigned long>(totaldirfiles));
}

void parse_fastdir(dirfunc func, uint32_t crcneeded) {
  // Read totaldirfiles and the names afresh on every step: a nested walk
  // empties names while this one is suspended in func.
  for (int32_t i = 0; i < totaldirfiles; i++) {
    if (dirfiles[i].name[0] == '\0') continue;
    if (crcneeded != 0 && dirfiles[i].crc != crcneeded) continue;
    curdirfile = i;
    func(dirfiles[i].name);
  }
}
