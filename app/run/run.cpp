#include "app/run/run.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/base/exitcodes.h"
#include "app/base/totals.h"
#include "app/base/vorn.h"
#include "app/bundles/bundles.h"
#include "app/files/naming.h"
#include "app/filter/areasbbs.h"
#include "app/filter/dropped.h"
#include "app/filter/filtered.h"
#include "app/merge/groupend.h"
#include "app/merge/groups.h"
#include "app/merge/malformed.h"
#include "app/options/options.h"
#include "app/output/duplicates.h"
#include "app/output/flush.h"
#include "app/run/buffers.h"
#include "app/run/takeup.h"
#include "app/scan/dirscan.h"
#include "console/vidkit.h"
#include "platform/clock.h"
#include "platform/closer.h"
#include "platform/crashpoint.h"
#include "platform/dirlock.h"
#include "platform/screen.h"
#include "platform/shell.h"
#include "platform/signals.h"
#include "platform/workdir.h"

namespace {

// Colours of the run, PC attribute bytes.
constexpr uint8_t banner_colour = 0x1E;   // yellow on blue
constexpr uint8_t startup_colour = 0x0B;  // light cyan: start-up lines and totals
constexpr uint8_t work_colour = 0x03;     // cyan: groups and renaming
constexpr uint8_t final_colour = 0x07;    // light grey: the last line break

// The echo waits for the capture: under -q (cron) it is not shown.
void capture_arguments(int argc, char** argv) {
  for (unsigned i = 0; i < 50 && argv[i] != nullptr; i++) _argv[i] = argv[i];
  _argc = argc;
  if (quiet_asked()) {
    screen::quiet(true);
    return;
  }
  for (unsigned i = 0; i < 50 && _argv[i] != nullptr; i++) std::printf("%u - %s\n", i, _argv[i]);
  std::fflush(stdout);
}

void show_banner() {
  textattr(banner_colour);
  clreol();
  cprintf("Vorn General-Purpose .PKT file sorter + filter\r\n");
  clreol();
  cprintf("Merges, sorts and filters FidoNet mail packets in this directory.\r\n");
  textattr(startup_colour);
}

void show_totals() {
  const uint32_t t = nonzero_hundredths(pc::clock());
  textattr(startup_colour);
  cprintf("\xFE Time spent: %lu.%02lu seconds\r\n\xFE messages: %lu in, %lu out.\r\n",
          static_cast<unsigned long>(t / 100), static_cast<unsigned long>(t % 100),
          static_cast<unsigned long>(totalmsgsin), static_cast<unsigned long>(totalmsgs));
  if (totalduplicates != 0) {
    cprintf("\xFE duplicates: %lu dropped.\r\n", static_cast<unsigned long>(totalduplicates));
  }
  cprintf("\xFE %lu per second (average msgs in->out time, including overhead).\r\n",
          static_cast<unsigned long>(msgs_per_second(static_cast<uint32_t>(totalmsgsin),
                                                     static_cast<uint32_t>(totalmsgs), t)));
}

// --dir: everything after works in that directory, the lock first.
void enter_workdir() {
  if (workdir == nullptr) return;
  if (const char* why = dos::chdir(workdir)) {
    cprintf("* Cannot work in %s: %s\r\n", workdir, why);
    std::exit(exit_no_dir);
  }
}

// One run per directory: a second one (cron overlapping a long run, a
// mailer's hook) waits for the first, or leaves every file alone.
void lock_directory() {
  const int r = dos::lock_directory(waitseconds, [] {
    cprintf("Another run of Vorn is working in this directory; waiting up to %u seconds.\r\n",
            waitseconds);
  });
  if (r == 1) return;
  if (r == 0) {
    cprintf("* Another run of Vorn still works in this directory; nothing done.\r\n");
  } else {
    cprintf("* Cannot lock this directory: %s\r\n", std::strerror(errno));
  }
  std::exit(exit_busy);
}

void restore_screen() {
  const uint8_t h = c_ti.scr_rows;
  window(1, 1, 80, h);
  gotoxy(1, h);
  textattr(final_colour);
  cprintf("\r\n");
}

// --then: what a run that ended 0 hands on to, still holding the
// directory, so that no other run can come between this run's end and the
// tosser. Its exit code becomes the run's; it is not started when it should
// not be: after any other end, or on a dry run.
[[noreturn]] void end_run(exitcode code) {
  if (code != exit_ok || thencommand == nullptr) std::exit(code);
  if (dryrun) {
    cprintf("Would run %s (dry run: not run)\r\n", thencommand);
    std::exit(code);
  }
  // Nothing of the run's left open but the lock, and every line of it out
  // before the command writes its own.
  closer::close_waiting();
  screen::finish();
  const int status = pc::run_shell(thencommand);
  if (status < 0) {
    cprintf("* Cannot run %s: %s\r\n", thencommand, std::strerror(errno));
    std::exit(127);  // what a shell gives a command it cannot run
  }
  std::exit(status);
}

}  // namespace

void vorn_main(int argc, char** argv) {
  // Before anything is written: a pipe closed by its reader or a closed
  // terminal must not end the run half-way.
  pc::survive_lost_console_and_size_limits();
  capture_arguments(argc, argv);

  vidkit_init();
  directvideo = 1;
  clrscr();
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  show_banner();

  getoptions();
  enter_workdir();
  if (dryrun) cprintf("\xFE Dry run: no file is created, renamed, deleted or changed.\r\n");
  lock_directory();
  readareasbbs();
  // What an interrupted run left as .kll or .new is read again like any packet.
  takeup_leftovers();
  // --unpack: the packets in the bundles join the ones waiting.
  unpack_bundles();
  getdirfiles();
  if (totaldirfiles == 0) {
    cprintf("No files to process.\r\n");
    end_run(exit_ok);
  }

  allocate_buffers();

  crashpoint("groups");
  textattr(work_colour);
  parse_fastdir(process_first_packet, 0);
  settle_outputs();

  // The outputs written to the end become packets even after a failed
  // write: their sources are gone.
  crashpoint("renamepass");
  cprintf(dryrun ? "\r\nWould rename .NEW files to %s files\r\n"
                 : "\r\nRenaming .NEW files to %s files\r\n",
          pkte);
  each_new(make_new_pkt);
  filtered_settle();

  show_totals();
  show_unshown_malformed();
  // Under -q the filter did what the sysop asked: nothing to look at.
  if (!quiet) show_dropped_areas();
  restore_screen();
  end_run(writefailed || createfailed ? exit_write_failed
          : sourcechanged             ? exit_source_changed
                                      : exit_ok);
}
