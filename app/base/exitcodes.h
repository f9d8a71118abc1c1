// Every exit code of the program, in one place.
#pragma once

enum exitcode : int {
  exit_ok = 0,               // normal end, or no packet to process
  exit_usage = 1,            // help shown, or a table or index could not be allocated
  exit_unknown_switch = 2,   // an unknown `--` argument; nothing touched
  exit_write_failed = 3,     // an output packet failed or was not created; unwritten sources kept
  exit_busy = 4,             // another run held the directory past --wait; nothing touched
  exit_no_dir = 5,           // the --dir directory cannot be entered; nothing touched
  exit_source_changed = 6,   // a source changed while or after it was read and got its name back
  exit_too_many_areas = 254, // AREAS.BBS lists more than 10000 areas
  exit_no_memory = 255,      // no master buffer
};
