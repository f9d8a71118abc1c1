// Packet groups. The naming protocol for a group whose first packet is B:
// every member X.<pkte> is read and renamed X.kll; the output is B.new; a
// flush deletes the X.kll whose messages it has written and synced; the
// rename pass at the end gives B.new the packet extension.
#include "app/groups.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/dirscan.h"
#include "app/duplicates.h"
#include "app/flush.h"
#include "app/naming.h"
#include "app/reader.h"
#include "app/totals.h"
#include "app/vorn.h"
#include "console/vidkit.h"
#include "platform/clock.h"
#include "platform/crashpoint.h"
#include "platform/dosfile.h"

bool createfailed;

namespace {

char outbase[9];  // base name of outfile

// Creates the group's output <base>.new as outfile, <base> being the first
// packet's name, or a fresh one when a file of that name is there already:
// it may be a leftover holding mail, and is never emptied.
bool create_output(const char* name) {
  std::snprintf(outbase, sizeof outbase, "%s", name);
  std::snprintf(outfilename, sizeof outfilename, "%s.new", outbase);
  if (file_exists(outfilename)) {
    if (!freshname(outbase)) return false;
    std::snprintf(outfilename, sizeof outfilename, "%s.new", outbase);
  }
  outfile = dos::_fsopen(outfilename, "wb", dos::SH_DENYRW);
  return outfile != nullptr;
}

// Ends the output: the terminator, then the whole file synced and closed.
void finish_output() {
  if (!writefailed &&
      std::fwrite(pktterminator, 1, sizeof pktterminator, outfile) != sizeof pktterminator) {
    output_failed_errno(errno);
  }
  if (!writefailed && dos::commit(outfile) != 0) output_failed(dos::last_error());
  if (std::fclose(outfile) != 0 && !writefailed) output_failed_errno(errno);
  outfile = nullptr;
}

// After a failed write: the sources not yet deleted get their packet names
// back. The output goes when nothing but those sources' messages is in it;
// otherwise it holds the only copy of deleted sources' messages and stays,
// for the next run to read again.
void abandon_output(uint32_t killedbefore) {
  keep_sources();
  if (sourceskilled == killedbefore) {
    dos::unlink(outfilename);
  } else {
    cprintf("* %s kept: it holds the messages of deleted sources\r\n", outfilename);
  }
}

void show_figures(uint32_t TIME, uint32_t MSGSIN, uint32_t MSGSOUT, uint32_t DUPS) {
  TIME = pc::clock() - TIME;
  MSGSIN = static_cast<uint32_t>(totalmsgsin) - MSGSIN;
  MSGSOUT = static_cast<uint32_t>(totalmsgs) - MSGSOUT;
  TIME = nonzero_hundredths(TIME);
  cprintf("\xFA Time spent: %lu.%02lu seconds\r\n\xFA messages: %lu in, %lu out.\r\n",
          static_cast<unsigned long>(TIME / 100), static_cast<unsigned long>(TIME % 100),
          static_cast<unsigned long>(MSGSIN), static_cast<unsigned long>(MSGSOUT));
  DUPS = totalduplicates - DUPS;
  if (DUPS != 0) cprintf("\xFA duplicates: %lu dropped.\r\n", static_cast<unsigned long>(DUPS));
  cprintf("\xFA %lu per second (average msgs in->out time).\r\n",
          static_cast<unsigned long>(msgs_per_second(MSGSIN, MSGSOUT, TIME)));
}

}  // namespace

void process_first_packet(char* name) {
  if (writefailed) return;
  const uint32_t TIME = pc::clock();
  const uint32_t MSGSIN = static_cast<uint32_t>(totalmsgsin);
  const uint32_t MSGSOUT = static_cast<uint32_t>(totalmsgs);
  const uint32_t DUPS = totalduplicates;

  char filename[namesize];
  std::snprintf(filename, sizeof filename, "%s.%s", name, pkte);
  cprintf("\r\nProcessing %s.. ", filename);
  std::FILE* file = dos::_fsopen(filename, "rb", dos::SH_DENYRW);
  if (file == nullptr) {
    cprintf("Could not open.\r\n");
    return;
  }
  const bool whole = std::fread(&packetheader, 1, sizeof packetheader, file) == sizeof packetheader;
  std::fclose(file);
  if (!whole) {
    cprintf("Could not open.\r\n");
    return;
  }

  if (!create_output(name)) {
    cprintf("Error creating %s\r\n", outfilename);
    createfailed = true;
    return;
  }
  crashpoint("created");
  if (writebuffer != nullptr) std::setvbuf(outfile, writebuffer, _IOFBF, writebuffersize);
  const uint32_t killedbefore = sourceskilled;
  if (std::fwrite(&packetheader, 1, sizeof packetheader, outfile) != sizeof packetheader) {
    output_failed_errno(errno);
  }
  cprintf("from %u/%u to %u/%u\r\n", static_cast<unsigned>(packetheader.orignet),
          static_cast<unsigned>(packetheader.orignode), static_cast<unsigned>(packetheader.destnet),
          static_cast<unsigned>(packetheader.destnode));

  // `name` reads as empty once the walk has marked the first packet done.
  const uint32_t signature = dirfiles[curdirfile].crc;
  parse_fastdir(process_packets, signature);
  dump_memory();
  forget_digests();
  finish_output();
  if (writefailed) {
    abandon_output(killedbefore);
    return;
  }
  // An output with no message (all were dropped) is a 60-byte packet and
  // keeps its .new name: the rename pass takes only outputs noted here.
  if (static_cast<uint32_t>(totalmsgs) != MSGSOUT) note_new(outbase);
  show_figures(TIME, MSGSIN, MSGSOUT, DUPS);
}

void process_packets(char* name) {
  if (writefailed) return;
  char filename[namesize];
  std::snprintf(filename, sizeof filename, "%s.%s", name, pkte);
  std::FILE* file = dos::_fsopen(filename, "rb", dos::SH_DENYRW);
  if (file == nullptr) {
    cprintf("Can not open %s\r\n", name);
    return;
  }
  if (readbuffer != nullptr) std::setvbuf(file, readbuffer, _IOFBF, readbuffersize);

  pktheadertype newpkthdr;
  if (std::fread(&newpkthdr, 1, sizeof newpkthdr, file) != sizeof newpkthdr) {
    std::fclose(file);
    return;
  }
  mask_header(newpkthdr, packetheader);
  if (std::memcmp(&newpkthdr, &packetheader, sizeof newpkthdr) != 0) {
    std::fclose(file);
    return;
  }

  cprintf("Reading %s.%s\r\n", name, pkte);
  getmessages(file);
  const bool readerror = std::ferror(file) != 0;
  std::fclose(file);
  // After a failed write the source keeps its name: its messages may not be
  // on disk anywhere else.
  if (writefailed) return;

  if (readerror) {
    // Part of it may not have been read: it must not be deleted.
    cprintf("* Error reading %s; it keeps its name\r\n", filename);
  } else {
    char newname[namesize];
    std::snprintf(newname, sizeof newname, "%s.kll", name);
    if (dos::rename(filename, newname) == 0) {
      note_kll(name);
    } else {
      // A leftover of that name: another name keeps both.
      char fresh[9];
      if (freshname(fresh)) {
        std::snprintf(newname, sizeof newname, "%s.kll", fresh);
        if (dos::rename(filename, newname) == 0) note_kll(fresh);
      }
    }
    crashpoint("kll");
  }
  dirfiles[curdirfile].name[0] = '\0';
}

void make_new_pkt(char* name) {
  if (!made_new(name)) return;  // not ours to rename
  char filename[namesize];
  std::snprintf(filename, sizeof filename, "%s.new", name);
  char newname[namesize];
  if (rename_to_packet(filename, name, newname) == 0) forget_new(name);
}
