// Crash test: runs killed with SIGKILL at many points, each followed by a
// normal run, over an inbound of a few hundred packets in groups large
// enough to be flushed several times.
//
// The killed runs are vorn_crashtest, the program built with crash marks:
// a kill point is "fileop:<n>" (after the n-th open, listing, rename,
// deletion or commit of the run) or a mark of the engine ("write:<n>" after
// the n-th message written, "kill:<n>" after the n-th source deleted, ...).
// After the normal run (the same build with no kill point), every file of
// the directory that parses as a packet, whatever its name, is read back
// and its messages are compared with the input's, as a multiset:
//   lost        a kept message found fewer times than it was sent: never;
//   duplicated  extra copies: never. A kill between the sync of an output
//               and the deletion of the sources it holds leaves both on
//               purpose; the next run reads them into the same group and
//               writes each message once. The copies found before the
//               normal run must be the duplicates it says it dropped;
//   unexpected  a message that was not sent, or was filtered out: never;
//   stray files anything but whole packets left at the end.
// Every run keeps the echomail AREAS.BBS drops (--keep-filtered): each
// dropped message must end in exactly one .flt, never in two and never in
// none, whatever the kill. Every run unpacks the inbound's bundles
// (--unpack): a bundle still whole, or being taken as B.unp, holds mail
// until the deletion of its B.unp commits its members, which hold it after.
//
// The number of kill points: VORN_CRASHTEST_CASES=full (the hundreds of
// `make crashtest`), or a number; by default a handful that reaches every
// phase, fewer in a sanitizer build, so that CI stays short. The
// directories are made in /dev/shm, or in VORN_CRASHTEST_DIR when set.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tests/support/crash_inbound.h"
#include "tests/support/inbound.h"
#include "tests/support/process.h"
#include "tools/pktwriter.h"

namespace {

namespace fs = std::filesystem;
using testing_support::capture_to;
using testing_support::crash_inbound;
using testing_support::dropped_by;
using testing_support::outcome;
using testing_support::passes;
using testing_support::read_trace;
using testing_support::run_in;
using testing_support::run_result;
using testing_support::spread;
using testing_support::tally;
using testing_support::temp_dir;
using testing_support::the_crash_inbound;
using testing_support::trace;

// The transcript of a run is kept beside its directory, which holds nothing
// but what the program leaves.
constexpr capture_to beside = capture_to::beside_dir;

// Every run, killed or not, keeps the echomail the filter drops and unpacks
// the bundles.
const std::vector<std::string> every_run = {"--keep-filtered", "--unpack"};

// ---- the marks a run passed ------------------------------------------------

// The file operations of an uninterrupted run that unpack the bundles,
// first to last: a kill among them falls in the unpack phase.
struct span {
  long first = 0, last = 0;
};

// Where a killed run stopped, by the last marks it passed.
struct stop {
  std::string phase;
  long waiting_klls = 0;  // sources read to the end and renamed .kll, not yet deleted
  long deleted = 0;       // sources deleted after their messages were synced
};

stop where_stopped(const trace& t, const span& unpacking) {
  stop s;
  s.phase = "scan";
  bool grouping = false;
  bool renaming = false;
  bool took_up = false;
  long ops = 0;
  std::string bundle;  // the step of the bundle being unpacked
  for (const auto& [name, times] : t) {
    if (name.rfind("fileop/", 0) == 0) ops += times;
    if (name == "unpack/extracted") {
      bundle = "members synced, not committed";
    } else if (name == "unpack/committed") {
      bundle = "committed, members being named";
    } else if (name == "fileop/open" && bundle != "members synced, not committed") {
      bundle = "members being written";
    }
    if (!grouping && unpacking.last > 0 && ops >= unpacking.first && ops <= unpacking.last) {
      s.phase = "unpack: " + bundle;
      continue;
    }
    if (name == "groups") {
      grouping = true;
      s.phase = "reading";
    } else if (name == "renamepass") {
      renaming = true;
      s.phase = "rename pass";
    } else if (renaming) {
      // Only the renames of the outputs come now.
    } else if (!grouping) {
      if (name == "fileop/rename" || name == "fileop/unlink") took_up = true;
      s.phase = took_up ? "take-up and scan" : "scan";
    } else if (name == "write") {
      s.phase = "flush: writing";
    } else if (name == "fileop/writeback") {
      s.phase = "flush: written, on its way to disk";
    } else if (name == "fileop/commit") {
      s.phase = "group end: output synced";
    } else if (name == "fileop/unlink" || name == "kill") {
      s.phase = "group end: deleting sources";
      if (name == "kill") {
        s.waiting_klls -= times;
        s.deleted += times;
      }
    } else if (name == "flushed") {
      s.phase = "group end: sources deleted";
    } else if (name == "created") {
      s.phase = "group start";
    } else if (name == "kll") {
      s.waiting_klls += times;
      s.phase = "reading: source renamed .kll";
    } else if (name == "fileop/open" || name == "fileop/rename") {
      s.phase = "reading";
    }
  }
  return s;
}

// ---- the kill points ---------------------------------------------------------

// What an uninterrupted run of the crash-test program passes.
struct calibration {
  trace marks;
  outcome left;
  long fileops = 0, commits = 0, renames = 0;
  long member_commits = 0;            // of the bundles' members, before the groups
  long extracted = 0, committed = 0;  // batches at either side of their commit points
  long commit_points = 0;             // the file operations before the first batch's
  span unpacking;
  long writes = 0, klls = 0, kills = 0, bads = 0, flushes = 0, killpasses = 0, groups = 0;
  long filtered = 0;  // .flt files: groups that dropped echomail
};

const calibration& the_calibration() {
  static const calibration c = [] {
    calibration c;
    const crash_inbound& in = the_crash_inbound();  // first: it chooses where directories go
    temp_dir dir;
    in.copy_to(dir.path());
    const std::string trace_path = dir.path() + ".trace";
    const run_result r =
        run_in(dir.path(), {.program = VORN_CRASHTEST_BINARY,
                            .args = every_run,
                            .env = {"VORN_CRASHTRACE=" + trace_path, testing_support::long_arrived},
                            .capture = beside});
    for (const auto& e : fs::directory_iterator(dir.path())) {
      c.filtered += testing_support::extension(e.path().filename().string()) == "flt";
    }
    EXPECT_EQ(r.exit_code, 0) << r.output;
    c.marks = read_trace(trace_path);
    fs::remove(trace_path);
    c.left = tally(dir.path(), in);
    c.fileops = passes(c.marks, "fileop");
    c.commits = passes(c.marks, "fileop/commit");
    c.extracted = passes(c.marks, "unpack/extracted");
    c.committed = passes(c.marks, "unpack/committed");
    // The phase begins after the listings that find the bundles and ends
    // with the packet names of the last one's members.
    long ops = 0, listed = 0;
    bool named = false;
    for (const auto& [name, times] : c.marks) {
      if (name == "groups") break;
      if (name.rfind("unpack/", 0) == 0 && c.unpacking.first == 0) c.unpacking.first = listed + 1;
      if (name.rfind("fileop/", 0) == 0) ops += times;
      if (name == "fileop/list") listed = ops;
      if (name == "unpack/extracted" && c.commit_points == 0) c.commit_points = ops;
      if (name == "fileop/commit") c.member_commits += times;
      if (name == "fileop/rename" && named) c.unpacking.last = ops;
      named = name == "unpack/committed";
    }
    c.commits -= c.member_commits;
    c.renames = passes(c.marks, "fileop/rename");
    c.writes = passes(c.marks, "write");
    c.klls = passes(c.marks, "kll");
    c.kills = passes(c.marks, "kill");
    c.bads = passes(c.marks, "bad");
    c.flushes = passes(c.marks, "fileop/writeback");
    c.killpasses = passes(c.marks, "flushed");
    c.groups = passes(c.marks, "created");
    return c;
  }();
  return c;
}

struct kill_case {
  std::vector<std::string> points;  // one killed run per point, then a normal run
};

std::string point(const std::string& where, long n) { return where + ":" + std::to_string(n); }

// How many kill points: "full", a number, or the default of CI.
long wanted_cases() {
#ifdef VORN_CRASHTEST_SANITIZED
  return testing_support::cases_wanted("VORN_CRASHTEST_CASES", 8);
#else
  return testing_support::cases_wanted("VORN_CRASHTEST_CASES", 16);
#endif
}

std::vector<kill_case> cases_for(const calibration& c, long wanted) {
  std::vector<kill_case> out;
  // The last file operations are the renames of the outputs; one before the
  // end still leaves something for the next run.
  const long lastop = c.fileops - 1;
  // The unpack phase: amid the members, at either side of a batch's
  // commit points and between them, and killed again while the next run
  // takes up a bundle left half unpacked (deleting its members, syncing the
  // directory).
  const crash_inbound& in = the_crash_inbound();
  std::vector<kill_case> unpacking = {
      {{point("fileop", (c.unpacking.first + c.commit_points) / 2)}},
      {{point("fileop", c.commit_points + (in.bundles + 1) / 2)}},
      {{point("unpack/extracted", 1)}},
      {{point("unpack/committed", c.committed / 2 + 1)}},
      {{point("unpack/extracted", 1), point("fileop/unlink", 1)}},
      {{point("unpack/extracted", c.extracted), point("fileop/syncdir", 1)}},
  };
  if (wanted > 0) {
    // A short set over every phase: mostly file operations, one kill while
    // writing, one right after a group's end synced the output and before it
    // deleted a source, two in a row.
    const long singles = std::max(1L, wanted - 3);
    for (long n : spread(lastop, singles)) out.push_back({{point("fileop", n)}});
    if (wanted >= 2) out.push_back({{point("write", c.writes / 2)}});
    if (wanted >= 3) out.push_back({{point("flushed", 1), point("fileop", lastop / 3)}});
    if (wanted >= 4) out.push_back({{point("fileop/commit", 2)}});
    out.resize(std::min<std::size_t>(out.size(), static_cast<std::size_t>(wanted)));
    out.insert(out.end(), unpacking.begin(), unpacking.end());
    return out;
  }
  out = unpacking;
  for (long n = c.unpacking.first; n <= c.unpacking.last; n++) {
    out.push_back({{point("fileop", n)}});
  }
  for (long n = 1; n <= c.extracted; n++) out.push_back({{point("unpack/extracted", n)}});
  for (long n = 1; n <= c.committed; n++) out.push_back({{point("unpack/committed", n)}});
  // Every file operation of the take-up of the half-unpacked bundle (and a
  // few of the scan after it).
  for (long n : {1L, (c.extracted + 1) / 2, c.extracted}) {
    for (long m = 1; m <= 14; m++) {
      out.push_back({{point("unpack/extracted", n), point("fileop", m)}});
    }
  }
  // The full set: a few hundred file operations over the whole run; every
  // commit (one at each group's end), every flush and every rename of the
  // rename pass, which an even spread may miss; every mark of the engine at
  // several counts; and kills in a row.
  for (long n : spread(lastop, 320)) out.push_back({{point("fileop", n)}});
  for (long n = 1; n <= c.commits; n++) out.push_back({{point("fileop/commit", n)}});
  for (long n = c.renames - c.groups + 1; n <= c.renames; n++) {
    out.push_back({{point("fileop/rename", n)}});
  }
  for (long n : spread(c.writes, 40)) out.push_back({{point("write", n)}});
  for (long n = 1; n <= c.groups; n++) out.push_back({{point("created", n)}});
  for (long n = 1; n <= c.flushes; n++) out.push_back({{point("fileop/writeback", n)}});
  for (long n = 1; n <= c.killpasses; n++) out.push_back({{point("flushed", n)}});
  for (long n : spread(c.kills, 12)) out.push_back({{point("kill", n)}});
  for (long n : spread(c.klls, 12)) out.push_back({{point("kll", n)}});
  for (long n = 1; n <= c.bads; n++) out.push_back({{point("bad", n)}});
  out.push_back({{point("groups", 1)}});
  out.push_back({{point("renamepass", 1)}});
  const std::vector<long> firsts = spread(lastop, 20);
  for (std::size_t i = 0; i < firsts.size(); i++) {
    // The second kill falls elsewhere in its run, which begins by taking
    // up what the first left.
    const long second = (firsts[i] * 7 + lastop / 3) % lastop + 1;
    out.push_back({{point("fileop", firsts[i]), point("fileop", second)}});
  }
  // Killed again while taking up what a kill in a deletion pass left.
  for (long n : {3, 6, 10, 15, 21}) {
    out.push_back({{point("fileop/unlink", 30), point("fileop", n)}});
  }
  out.push_back({{point("flushed", 2), point("kill", 3)}});
  out.push_back({{point("renamepass", 1), point("write", c.writes / 3)}});
  out.push_back({{point("write", c.writes / 4), point("write", c.writes / 5)}});
  out.push_back({{point("kill", 1), point("kll", 1), point("flushed", 1)}});
  return out;
}

std::string describe(const kill_case& k) {
  std::string s;
  for (const std::string& p : k.points) s += (s.empty() ? "" : " then ") + p;
  return s;
}

// ---- figures -----------------------------------------------------------------

struct phase_figures {
  long cases = 0;
  long left = 0;     // copies the kills left for the normal run
  long dropped = 0;  // duplicates the normal run dropped
  long with_duplicates = 0;
  long duplicated = 0;
  long most_duplicated = 0;
  long strays = 0;
};

std::string number(long n) { return std::to_string(n); }

}  // namespace

TEST(CrashTest, UninterruptedRunKeepsEveryMessageOnceAfterSeveralFlushesPerGroup) {
  const crash_inbound& in = the_crash_inbound();
  const calibration& c = the_calibration();
  EXPECT_EQ(c.left.lost, 0);
  EXPECT_EQ(c.left.duplicated, 0);
  EXPECT_EQ(c.left.unexpected, 0);
  EXPECT_EQ(c.left.damaged, 0);
  EXPECT_EQ(c.left.stray_count(), 0);
  EXPECT_EQ(c.left.filtered_lost, 0);
  EXPECT_EQ(c.left.filtered_duplicated, 0);
  EXPECT_EQ(c.left.outputs, in.groups);
  EXPECT_EQ(c.left.bundles, 0);
  // Every bundle unpacked, all in one batch whose members are synced by
  // one sync before the commit points, none on its own; one of the bundles
  // held packets of two groups.
  EXPECT_EQ(c.extracted, 1);
  EXPECT_EQ(c.committed, 1);
  EXPECT_EQ(passes(c.marks, "fileop/syncall"), 1);
  EXPECT_EQ(c.member_commits, 0);
  EXPECT_GT(c.commit_points, c.unpacking.first);
  EXPECT_GE(in.bundles_of_two_groups, 1);
  EXPECT_GT(c.unpacking.first, 0);
  EXPECT_GT(c.unpacking.last, c.unpacking.first);
  // Every group is written by several flushes but the small one: the kills
  // fall between flushes of one group as well as between groups.
  EXPECT_EQ(c.groups, in.groups);
  EXPECT_GE(c.flushes, 8);
  // One sync per group, whatever the number of its flushes, and one of its
  // dropped echomail when it dropped any.
  EXPECT_GE(c.filtered, 1);
  EXPECT_EQ(c.commits, c.groups + c.filtered);
  EXPECT_EQ(c.killpasses, c.groups);
  EXPECT_EQ(c.left.kept_bad, static_cast<long>(in.damaged.size()));
  EXPECT_EQ(c.kills + c.bads, in.packets);
  EXPECT_EQ(c.bads, static_cast<long>(in.damaged.size()));
  EXPECT_EQ(c.klls, in.packets);
  EXPECT_EQ(c.writes, static_cast<long>(in.kept.size()));
  std::printf(
      "[ inbound  ] %ld packets in %ld groups, %ld messages (%zu dropped by AREAS.BBS), "
      "%ld bytes; %ld of the packets (%ld messages) in %ld bundles; an uninterrupted run: %ld "
      "file operations (%ld to %ld unpacking), %ld flushes\n",
      in.packets, in.groups, static_cast<long>(in.kept.size() + in.dropped.size()),
      in.dropped.size(), in.bytes, in.bundled_packets, in.bundled_messages, in.bundles, c.fileops,
      c.unpacking.first, c.unpacking.last, c.flushes);
}

TEST(CrashTest, KillsAtPointsOverEveryPhaseThenANormalRunLoseNoMessage) {
  const crash_inbound& in = the_crash_inbound();
  const calibration& c = the_calibration();
  ASSERT_GT(c.fileops, 100);
  const long wanted = wanted_cases();
  const std::vector<kill_case> cases = cases_for(c, wanted);
  // A line per case when the number of cases was asked for.
  const bool verbose = std::getenv("VORN_CRASHTEST_CASES") != nullptr;

  long lost = 0, duplicated = 0, unexpected = 0, damaged = 0, strays = 0;
  long filtered_lost = 0, filtered_duplicated = 0;
  long left = 0, dropped = 0, with_left = 0;
  long with_duplicates = 0, with_strays = 0, not_reached = 0, kills = 0, twice = 0;
  long waiting_at_kill = 0;
  std::map<std::string, long> stray_kinds;
  std::map<std::string, phase_figures> phases;
  for (const kill_case& k : cases) {
    SCOPED_TRACE(describe(k));
    temp_dir dir;
    in.copy_to(dir.path());
    const std::string trace_path = dir.path() + ".trace";
    stop stopped;
    std::string transcripts;
    bool reached = false;
    long kills_here = 0;
    for (const std::string& p : k.points) {
      fs::remove(trace_path);
      const run_result r =
          run_in(dir.path(), {.program = VORN_CRASHTEST_BINARY,
                              .args = every_run,
                              .env = {"VORN_CRASHPOINT=" + p, "VORN_CRASHTRACE=" + trace_path,
                                      testing_support::long_arrived},
                              .capture = beside});
      transcripts += r.output;
      if (r.signal == SIGKILL) {
        kills++;
        reached = true;
        // A run after a kill begins with a take-up, which moves the unpack
        // phase on by operations no uninterrupted run makes.
        stopped = where_stopped(read_trace(trace_path), kills_here++ == 0 ? c.unpacking : span{});
      } else {
        // Not reached: the run went to its end, which must be a normal one.
        EXPECT_EQ(r.exit_code, 0) << r.output;
      }
    }
    fs::remove(trace_path);
    if (!reached) not_reached++;
    if (k.points.size() > 1) twice++;
    const long copies = tally(dir.path(), in).duplicated;
    const run_result normal = run_in(dir.path(), {.program = VORN_CRASHTEST_BINARY,
                                                  .args = every_run,
                                                  .env = {testing_support::long_arrived},
                                                  .capture = beside});
    EXPECT_EQ(normal.exit_code, 0) << normal.output;
    const outcome o = tally(dir.path(), in);
    EXPECT_EQ(o.lost, 0) << "messages lost; transcripts:\n" << transcripts << normal.output;
    EXPECT_EQ(o.duplicated, 0) << "copies kept; transcripts:\n" << transcripts << normal.output;
    EXPECT_EQ(dropped_by(normal.output), copies) << normal.output;
    EXPECT_EQ(o.unexpected, 0);
    EXPECT_EQ(o.damaged, 0);
    EXPECT_EQ(o.bundles, 0) << "bundles not unpacked:\n" << normal.output;
    EXPECT_EQ(o.kept_bad, static_cast<long>(in.damaged.size())) << "damaged sources not kept";
    EXPECT_EQ(o.filtered_lost, 0) << "dropped echomail lost; transcripts:\n"
                                  << transcripts << normal.output;
    EXPECT_EQ(o.filtered_duplicated, 0) << "dropped echomail kept twice; transcripts:\n"
                                        << transcripts << normal.output;
    // An output killed before a message of it reached the disk (empty, or a
    // header alone) is deleted by the next run. An output cut short by one
    // kill and left as .kll by a second is kept as .bad. Nothing else may be
    // left.
    for (const auto& [kind, count] : o.strays) {
      EXPECT_EQ(kind, ".bad of a cut output") << count;
    }

    lost += o.lost;
    duplicated += o.duplicated;
    filtered_lost += o.filtered_lost;
    filtered_duplicated += o.filtered_duplicated;
    left += copies;
    dropped += dropped_by(normal.output);
    with_left += copies > 0;
    unexpected += o.unexpected;
    damaged += o.damaged;
    strays += o.stray_count();
    with_duplicates += o.duplicated > 0;
    with_strays += o.stray_count() > 0;
    waiting_at_kill += stopped.waiting_klls > 0;
    for (const auto& [kind, n] : o.strays) stray_kinds[kind] += n;
    const std::string phase = !reached              ? "not reached"
                              : k.points.size() > 1 ? "kills in a row, last: " + stopped.phase
                                                    : stopped.phase;
    phase_figures& f = phases[phase];
    f.cases++;
    f.left += copies;
    f.dropped += dropped_by(normal.output);
    f.with_duplicates += o.duplicated > 0;
    f.duplicated += o.duplicated;
    f.most_duplicated = std::max(f.most_duplicated, o.duplicated);
    f.strays += o.stray_count();
    if (verbose) {
      std::string strayfiles;
      for (const std::string& s : o.stray_names) strayfiles += " " + s;
      std::printf(
          "[ case     ] %-32s %-30s .kll waiting %3ld, deleted %3ld | copies %5ld dropped "
          "%5ld | lost %ld dup %ld stray %ld%s\n",
          describe(k).c_str(), phase.c_str(), stopped.waiting_klls, stopped.deleted, copies,
          dropped_by(normal.output), o.lost, o.duplicated, o.stray_count(), strayfiles.c_str());
    }
  }

  const long n = static_cast<long>(cases.size());
  RecordProperty("cases", static_cast<int>(n));
  RecordProperty("kills", static_cast<int>(kills));
  RecordProperty("messages_lost", static_cast<int>(lost));
  RecordProperty("messages_duplicated", static_cast<int>(duplicated));
  RecordProperty("cases_with_duplicates", static_cast<int>(with_duplicates));
  RecordProperty("copies_left_by_kills", static_cast<int>(left));
  RecordProperty("duplicates_dropped", static_cast<int>(dropped));
  RecordProperty("stray_files", static_cast<int>(strays));
  std::printf("[ phases   ] %-44s %6s %8s %8s %9s %11s %9s %7s\n", "where the (last) kill fell",
              "cases", "copies", "dropped", "with dup", "duplicated", "most dup", "strays");
  for (const auto& [phase, f] : phases) {
    std::printf("[ phases   ] %-44s %6ld %8ld %8ld %9ld %11ld %9ld %7ld\n", phase.c_str(), f.cases,
                f.left, f.dropped, f.with_duplicates, f.duplicated, f.most_duplicated, f.strays);
  }
  std::string kinds;
  for (const auto& [kind, count] : stray_kinds) kinds += "; " + number(count) + " " + kind;
  std::printf(
      "[ summary  ] %ld cases (%ld with two or more kills in a row, %ld kills, %ld not "
      "reached, %ld with .kll sources waiting at the kill) over %ld messages: copies left by "
      "the kills %ld in %ld cases, dropped as duplicates by the next run %ld; lost %ld, "
      "unexpected %ld, duplicated %ld in %ld cases, damaged packets %ld, stray files %ld "
      "in %ld cases%s; dropped echomail (%zu messages) lost %ld, kept twice %ld\n",
      n, twice, kills, not_reached, waiting_at_kill, static_cast<long>(in.kept.size()), left,
      with_left, dropped, lost, unexpected, duplicated, with_duplicates, damaged, strays,
      with_strays, kinds.c_str(), in.dropped.size(), filtered_lost, filtered_duplicated);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(duplicated, 0);
  EXPECT_EQ(filtered_lost, 0);
  EXPECT_EQ(filtered_duplicated, 0);
  EXPECT_GT(kills, 0);
}
