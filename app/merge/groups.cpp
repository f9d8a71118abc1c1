// Packet groups. The naming protocol for a group whose first packet is B:
// every member X.<pkte> is read and renamed X.kll; the output is B.new; once
// it is written whole and synced, the X.kll go (see groupend.h); the rename
// pass at the end gives B.new the packet extension.
#include "app/merge/groups.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/base/totals.h"
#include "app/base/vorn.h"
#include "app/files/naming.h"
#include "app/filter/filtered.h"
#include "app/merge/damage.h"
#include "app/merge/groupend.h"
#include "app/merge/reader.h"
#include "app/options/options.h"
#include "app/output/duplicates.h"
#include "app/output/flush.h"
#include "app/output/groupaccess.h"
#include "app/scan/dirscan.h"
#include "console/vidkit.h"
#include "platform/clock.h"
#include "platform/crashpoint.h"
#include "platform/dosfile.h"
#include "platform/filestate.h"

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

// A packet cut at its end that changed this recently may still be arriving
// (a mailer or `cp` writing it without a lock): it is left for a later run.
constexpr int64_t arrivingseconds = 60;

// Renames the source `filename` to <name>.kll (or a fresh name when that is
// taken), stored in `kllname`, while `file` holds its lock and before any
// of it is read: only a source that became .kll is merged, so that no
// message of it can reach an output while it keeps its packet name. It
// must still be the file that is open (`open`): one put in its place since
// the scan gets its name back. False, with a line, when the source is not
// to be read.
bool make_kll(const char* filename, const char* name, const dos::filestate& open,
              char (&kllname)[namesize]) {
  if (rename_keeping(filename, name, "kll", kllname) != 0) {
    cprintf("* %s not merged, left for a later run: %s\r\n", filename, dos::last_error());
    return false;
  }
  dos::fileid now;
  if (dos::state_of_name(kllname, now) && now.dev == open.id.dev && now.ino == open.id.ino) {
    return true;
  }
  char back[namesize];
  if (rename_to_packet(kllname, name, back) == 0) {
    cprintf("* %s not merged: another file took its place; it is %s again\r\n", filename, back);
  } else {
    cprintf("* %s not merged: another file took its place and keeps the name %s: %s\r\n", filename,
            kllname, dos::last_error());
  }
  return false;
}

// What the totals held before a source was read, so that a source left for
// a later run leaves them as they were.
struct sourcestart {
  uint32_t entry;
  int32_t msgsin;
  uint32_t duplicates;
  long filtered;
};

// The source just read is cut at its end and changed within the last
// minute: still arriving. Its messages still in the index are taken back,
// and it gets back its packet name for a later run. When a flush has
// written some of it already, it goes the way of a source that changed
// after it was read. False when it is not arriving.
bool left_arriving(const char* filename, const char* name, const char* kllname,
                   const dos::filestate& open, bool known, const sourcestart& start) {
  if (!known || !source_ends_cut() || taken_up_output(filename)) return false;
  const int64_t ago = (dos::wall_clock() - open.changed) / 1000000000;
  if (ago >= arrivingseconds) return false;
  if (sourceflushed) {
    if (dryrun) {
      cprintf("* %s partly merged, still arriving: would be read again\r\n", filename);
      return true;
    }
    char why[namesize + 40];
    std::snprintf(why, sizeof why, "%s: partly merged, still arriving", kllname);
    give_back_changed(kllname, why);
    return true;
  }
  forget_taken(start.entry);
  filtered_take_back(start.filtered);
  totalmsgsin = start.msgsin;
  totalduplicates = start.duplicates;
  if (dryrun) {
    cprintf("\xFA %s still arriving (changed %llds ago): would be left\r\n", filename,
            static_cast<long long>(ago));
    return true;
  }
  forget_kll(kllname);
  char back[namesize];
  if (rename_to_packet(kllname, name, back) == 0) {
    cprintf("\xFA %s still arriving (changed %llds ago): left as %s\r\n", filename,
            static_cast<long long>(ago), back);
    crashpoint("arriving");
  } else {
    // Taken up as a leftover by the next run, and read then.
    cprintf("* %s still arriving, keeps the name %s: %s\r\n", filename, kllname, dos::last_error());
  }
  return true;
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

  // When it last changed is taken before the rename, which changes it.
  dos::filestate open;
  const bool known = dos::state_of_open(hold, file, open);
  char kllname[namesize] = "";
  if (!dryrun) {
    if (!known || !make_kll(filename, name, open, kllname)) {
      if (!known) {
        cprintf("* %s not merged, left for a later run: cannot tell its state\r\n", filename);
      }
      std::fclose(file);
      dos::release(hold);
      dirfiles[curdirfile].name[0] = '\0';
      return;
    }
    // Noted at once: a failed write gives it back its packet name.
    note_kll(kllname, open.id, filename);
    crashpoint("kll");
  }

  cprintf("Reading %s\r\n", shown_name(filename).c_str());
  groupaccess_note(hold, file);
  const sourcestart start{msgcount, totalmsgsin, totalduplicates, filtered_kept()};
  sourcefirst = msgcount;
  sourceflushed = false;
  getmessages(file);
  crashpoint("read");
  // After a failed write the source gets back its name with the others:
  // its messages may not be on disk anywhere else. A damaged one (junk, a
  // cut message, a read error, a message too long to merge) goes the way
  // of every source until its good messages are on disk, and is then kept
  // as .bad, not deleted.
  if (!writefailed && !left_arriving(filename, name, kllname, open, known, start)) {
    // An output an interrupted run left, cut short as the kill found it,
    // lost nothing that is not still in its sources.
    const bool damaged = (source_damaged() && !(source_cut_short() && taken_up_output(filename))) ||
                         std::ferror(file) != 0;
    const char* damage = !damaged ? "" : *source_damage() ? source_damage() : "read error";
    // What was read is what may be deleted: a writer that does not lock
    // and appends after the read leaves a longer file, and a file put in
    // its place is another inode; either then gets its packet name back.
    if (!dryrun) {
      settle_kll(kllname, std::ftell(file), damage);
    } else if (damaged) {
      cprintf("* %s would be kept as .bad: %s\r\n", filename, damage);
    }
  }
  // Released once read: a process that waited for the lock meanwhile
  // writes to the .kll, which then gets back its packet name, not deleted.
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
