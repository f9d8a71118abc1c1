// Packet groups. The naming protocol for a group whose first packet is B:
// every member X.<pkte> is read and renamed X.kll; the output is B.new; once
// it is written whole and synced, the X.kll go (see groupend.h); the rename
// pass at the end gives B.new the packet extension.
#include "app/groups.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/damage.h"
#include "app/dirscan.h"
#include "app/duplicates.h"
#include "app/filtered.h"
#include "app/flush.h"
#include "app/groupaccess.h"
#include "app/groupend.h"
#include "app/naming.h"
#include "app/options.h"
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
// packet's name, or a fresh one when the name is taken by anything: it may
// be a leftover holding mail, and is never emptied, nor followed if a link.
// It is made readable by this run's user alone (the group's end gives it
// the group's access, see groupaccess.h), and open for reading as well as
// writing: the duplicate check reads back what earlier flushes wrote.
bool create_output(const char* name) {
  std::snprintf(outbase, sizeof outbase, "%s", name);
  for (char& c : outbase) c = downcase(c);
  if (dryrun) {
    std::snprintf(outfilename, sizeof outfilename, "%s.new", outbase);
    outfile = dos::open_sink();
    return outfile != nullptr;
  }
  for (int tries = 0; tries < 8; tries++) {
    std::snprintf(outfilename, sizeof outfilename, "%s.new", outbase);
    outfile = dos::_fsopen(outfilename, "wbx", dos::SH_DENYRW);
    if (outfile != nullptr) return true;
    // Taken meanwhile, or from the start: another name keeps both.
    if (!dos::taken(outfilename) || !freshname(outbase)) return false;
  }
  return false;
}

// A listed file as the listing shows it: in upper case, with the extension
// it has (a dry run reads a leftover .kll or .new under its own name).
std::string shown_name(const char* listed) {
  std::string shown = listed;
  for (char& c : shown) c = upcase(c);
  return shown;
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

  cprintf("\r\nProcessing %s.. ", shown_name(listed_name(curdirfile)).c_str());
  if (!read_header(listed_name(curdirfile), listed_hold(curdirfile), packetheader)) {
    cprintf("\r\n* Could not open %s\r\n", listed_name(curdirfile));
    return;
  }

  if (!create_output(name)) {
    cprintf("\r\n* Error creating %s\r\n", outfilename);
    createfailed = true;
    return;
  }
  crashpoint("created");
  next_kll_group();
  groupaccess_begin();
  filtered_begin_group(outbase);
  if (writebuffer != nullptr) std::setvbuf(outfile, writebuffer, _IOFBF, writebuffersize);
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
  groupaccess_give(outfile, outfilename);
  filtered_end_group();
  forget_digests();
  if (!end_output(outbase, static_cast<uint32_t>(totalmsgs) != MSGSOUT)) return;
  show_figures(TIME, MSGSIN, MSGSOUT, DUPS);
}

namespace {

// Renames the source `filename`, read to its end, to <name>.kll (or a fresh
// name when that is taken) while `file` still holds its lock, so that no
// other process can write to it between the read and the rename.
void make_kll(const char* filename, const char* name, std::FILE* file, const char* damage) {
  // What was listed and read is what may be deleted: a writer that does not
  // lock and appends after the read leaves a longer file, and a file put in
  // its place is another inode; either is then kept.
  dos::fileid id = listed_id(curdirfile);
  id.size = std::ftell(file);
  char newname[namesize];
  if (rename_keeping(filename, name, "kll", newname) == 0) {
    note_kll(newname, id, filename, damage);
  } else {
    cprintf("* %s keeps its name: %s\r\n", filename, dos::last_error());
  }
}

}  // namespace

void process_packets(char* name) {
  if (writefailed) return;
  char filename[namesize];
  std::snprintf(filename, sizeof filename, "%s", listed_name(curdirfile));
  dos::held& hold = listed_hold(curdirfile);
  std::FILE* file =
      hold.fd >= 0 ? dos::stream_over(hold) : dos::open_exact(filename, "rb", dos::SH_DENYRW);
  if (file == nullptr) {
    if (c_ti.cur_x != 1) cprintf("\r\n");
    cprintf("* Can not open %s\r\n", filename);
    return;
  }
  // A held packet comes with a buffer of its own, large enough that most
  // packets take one read; one opened by name goes through the read buffer.
  if (hold.fd < 0 && readbuffer != nullptr) {
    std::setvbuf(file, readbuffer, _IOFBF, readbuffersize);
  }

  // A packet of another group is left, held, for that group's turn.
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

  cprintf("Reading %s\r\n", shown_name(filename).c_str());
  groupaccess_note(hold, file);
  getmessages(file);
  crashpoint("read");
  // After a failed write the source keeps its name: its messages may not be
  // on disk anywhere else. A damaged one (junk, a cut message, a read
  // error, a message too long to merge) goes the way of every source until
  // its good messages are on disk, and is then kept as .bad, not deleted.
  if (!writefailed) {
    // An output an interrupted run left, cut short as the kill found it,
    // lost nothing that is not still in its sources.
    const bool damaged = (source_damaged() && !(source_cut_short() && taken_up_output(filename))) ||
                         std::ferror(file) != 0;
    const char* damage = !damaged ? "" : *source_damage() ? source_damage() : "read error";
    if (!dryrun) {
      make_kll(filename, name, file, damage);
      crashpoint("kll");
    } else if (damaged) {
      cprintf("* %s would be kept as .bad: %s\r\n", filename, damage);
    }
  }
  // Released once it has its new name: a process that waited for the lock
  // meanwhile writes to the .kll, which is then kept, not deleted.
  std::fclose(file);
  dos::release(hold);
  if (writefailed) return;
  dirfiles[curdirfile].name[0] = '\0';
}

void make_new_pkt(char* name) {
  if (!made_new(name)) return;  // not ours to rename
  char filename[namesize];
  std::snprintf(filename, sizeof filename, "%s.new", name);
  char newname[namesize];
  if (rename_to_packet(filename, name, newname) == 0) forget_new(name);
}
