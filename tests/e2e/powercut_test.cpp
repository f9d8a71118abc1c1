// Power-cut test: the machine stops at a file operation of a run, and what
// was not synced is gone; then a normal run, and not one message may be
// lost.
//
// The cut runs are vorn_powercut, the program built with marks that follow
// every sync (tests/e2e/powercut_layer.cpp says what each model keeps). The
// inbound is the crash test's (four large groups, several flushes per
// group, damaged packets, echomail of an unlisted area, bundles), as an
// earlier cut left it: the outputs and .kll sources of that run are
// leftovers to take up. That run did not unpack; every run after it does
// (--unpack), so that cuts fall in the unpack phase too.
// After the normal run (the crash test build with no kill point) every file
// is read back as in the crash test: lost, duplicated and unexpected
// messages must be none; what else is left is counted by kind.
//
// The number of cuts: VORN_POWERCUT_CASES=full (every file operation of the
// run in every model, `make powercut`), =unpack (every file operation of
// the unpack phase in every model), or a number per model; by default a few
// dozen over every phase, fewer in a sanitizer build.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/crash_inbound.h"
#include "tests/support/process.h"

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

constexpr capture_to beside = capture_to::beside_dir;

const char* const models[] = {"undone", "prefix", "renames", "unordered"};

// What a cut run was told and what it did.
struct cut_run {
  run_result result;
  trace marks;  // what it passed, and at a cut what the cut undid
};

// Every run but the earlier cut's unpacks the bundles.
const std::vector<std::string> unpacking = {"--unpack"};

cut_run run_cut(const std::string& dir, long cut, const std::string& model,
                const std::string& skip = "", const std::vector<std::string>& args = unpacking) {
  const std::string trace_path = dir + ".trace";
  std::vector<std::string> env = {"VORN_POWERCUT_TRACE=" + trace_path,
                                  "VORN_POWERCUT_MODEL=" + model, testing_support::long_arrived};
  if (cut > 0) env.push_back("VORN_POWERCUT=" + std::to_string(cut));
  if (!skip.empty()) env.push_back("VORN_POWERCUT_SKIP=" + skip);
  cut_run r;
  r.result =
      run_in(dir, {.program = VORN_POWERCUT_BINARY, .args = args, .env = env, .capture = beside});
  r.marks = read_trace(trace_path);
  fs::remove(trace_path);
  return r;
}

// The phase of the run a cut fell in, by the last mark of the engine before
// it.
std::string phase_of(const trace& t) {
  std::string phase = "take-up and scan";
  bool grouping = false;
  for (const auto& [name, times] : t) {
    if (name == "groups") grouping = true;
    if (!grouping) {
      // Before the groups, only the members of a batch of bundles are synced.
      if (name == "fileop/syncall") phase = "unpack: members written";
      if (name == "unpack/extracted") phase = "unpack: members synced, not committed";
      if (name == "unpack/committed") phase = "unpack: committed";
      continue;
    }
    if (name == "groups") phase = "reading";
    if (name == "created") phase = "reading (output made)";
    if (name == "kll") phase = "reading (sources renamed .kll)";
    if (name == "write" || name == "fileop/writeback") phase = "flush";
    if (name == "fileop/commit") phase = "group end: output synced";
    if (name == "fileop/unlink" || name == "kill" || name == "bad") {
      phase = "group end: deleting sources";
    }
    if (name == "renamepass") phase = "rename pass";
  }
  return phase;
}

// The inbound as an earlier cut left it: after a group's output was synced
// and its sources deleted, while the next group's output was written. Made
// once; every case starts from a copy.
struct start {
  temp_dir dir;
  long ops = 0;  // file operations of an uncut run from here
  trace marks;
  outcome left;  // of the uncut run

  start() {
    const crash_inbound& in = the_crash_inbound();
    temp_dir first;
    in.copy_to(first.path());
    const cut_run whole = run_cut(first.path(), 0, "undone", "", {});
    EXPECT_EQ(whole.result.exit_code, 0) << whole.result.output;
    // Just before the third sync of an output: the first group's sources
    // are gone, the second's wait as .kll beside its synced output, the
    // third's output is on its way.
    long ops = 0, commits = 0;
    for (const auto& [name, times] : whole.marks) {
      if (name == "fileop/commit" && (commits += times) >= 3) break;
      if (name.rfind("fileop/", 0) == 0) ops += times;
    }
    in.copy_to(dir.path());
    const cut_run earlier = run_cut(dir.path(), ops, "prefix", "", {});
    EXPECT_EQ(earlier.result.signal, SIGKILL) << earlier.result.output;
    temp_dir probe;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      fs::copy_file(e.path(), fs::path(probe.path()) / e.path().filename());
    }
    const cut_run uncut = run_cut(probe.path(), 0, "undone");
    EXPECT_EQ(uncut.result.exit_code, 0) << uncut.result.output;
    marks = uncut.marks;
    this->ops = passes(marks, "fileop");
    left = tally(probe.path(), in);
  }

  void copy_to(const std::string& to) const {
    for (const auto& e : fs::directory_iterator(dir.path())) {
      fs::copy_file(e.path(), fs::path(to) / e.path().filename());
    }
  }
};

const start& the_start() {
  static const start s;
  return s;
}

// Cuts per model: "full" (0, every operation), a number, or the default.
long wanted_cuts() {
  const char* setting = std::getenv("VORN_POWERCUT_CASES");
  if (setting != nullptr && std::strcmp(setting, "unpack") == 0) return -1;
#ifdef VORN_CRASHTEST_SANITIZED
  return testing_support::cases_wanted("VORN_POWERCUT_CASES", 3);
#else
  return testing_support::cases_wanted("VORN_POWERCUT_CASES", 7);
#endif
}

// The operations to cut at: all, or `wanted` spread over the run with the
// first flush, the first sync of an output, the first deletion after it and
// the first rename of the rename pass among them, where the order of syncs
// matters most; and in the unpack phase: amid the first bundle's members,
// after the sync of its last member, after the deletion of its B.unp (the
// commit, its directory sync still to come), after the first packet name of
// its members, and after the deletion of a later bundle's B.unp.
std::vector<long> cuts(const start& s, long wanted) {
  std::vector<long> out;
  if (wanted == 0) {
    for (long n = 1; n <= s.ops; n++) out.push_back(n);
    return out;
  }
  long ops = 0;
  long writeback = 0, commit = 0, unlink = 0, rename = 0;
  bool renaming = false, grouping = false, named = false;
  std::vector<long> extracted, committed;  // the operations before each bundle's marks
  // The unpack phase: after the listings that find the bundles, to the
  // packet names of the last one's members.
  long listed = 0, first = 0, last = 0;
  for (const auto& [name, times] : s.marks) {
    if (name == "renamepass") renaming = true;
    if (name == "groups") grouping = true;
    if (name == "unpack/extracted") extracted.push_back(ops);
    if (name == "unpack/committed") committed.push_back(ops);
    if (name.rfind("unpack/", 0) == 0 && first == 0) first = listed + 1;
    if (!grouping && name == "fileop/rename" && named) last = ops + times;
    named = name == "unpack/committed";
    if (name.rfind("fileop/", 0) != 0) continue;
    if (!grouping) {
      ops += times;
      if (name == "fileop/list") listed = ops;
      continue;
    }
    if (name == "fileop/writeback" && writeback == 0) writeback = ops + 1;
    if (name == "fileop/commit" && commit == 0) commit = ops + 1;
    if (name == "fileop/unlink" && commit > 0 && unlink == 0) unlink = ops + 1;
    if (name == "fileop/rename" && renaming && rename == 0) rename = ops + 1;
    ops += times;
  }
  if (wanted < 0) {
    for (long n = first; n <= last; n++) out.push_back(n);
    return out;
  }
  out = spread(s.ops, std::max(1L, wanted - 4));
  for (long n : {writeback, commit, unlink, rename}) {
    if (n > 0) out.push_back(n);
  }
  if (!extracted.empty() && !committed.empty()) {
    // A batch's members are synced together, then each bundle's commit
    // point comes: cut amid the members, after their sync, after the first
    // and amid the later commit points, after the first packet name.
    for (long n : {(first + extracted.front()) / 2, extracted.front() - 3, extracted.front(),
                   extracted.front() + 1, (extracted.front() + committed.front()) / 2,
                   committed.front() + 1, extracted[extracted.size() / 2] + 1}) {
      out.push_back(n);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

struct model_figures {
  long cuts = 0, reached = 0;
  long lost = 0, duplicated = 0, unexpected = 0, damaged = 0;
  long dropped = 0;  // copies the cut left, dropped as duplicates by the next run
  long undone = 0, bytes_lost = 0, bytes_kept = 0;
  long strays = 0;
  std::map<std::string, long> stray_kinds;
  std::map<std::string, long> phases;
};

// One cut and the normal run after it, counted into `f`.
outcome cut_then_run(long cut, const std::string& model, const std::string& skip, model_figures& f,
                     std::string& transcripts) {
  const crash_inbound& in = the_crash_inbound();
  temp_dir dir;
  the_start().copy_to(dir.path());
  const cut_run c = run_cut(dir.path(), cut, model, skip);
  f.cuts++;
  if (c.result.signal == SIGKILL) {
    f.reached++;
    f.phases[phase_of(c.marks)]++;
  } else {
    EXPECT_EQ(c.result.exit_code, 0) << c.result.output;
  }
  // Every file was only appended to after its sync, which the layer's
  // model takes for granted.
  EXPECT_EQ(passes(c.marks, "cut/unsupported"), 0);
  f.undone += passes(c.marks, "cut/entries-undone");
  f.bytes_lost += passes(c.marks, "cut/bytes-lost");
  f.bytes_kept += passes(c.marks, "cut/bytes-kept");
  const run_result normal = run_in(dir.path(), {.program = VORN_CRASHTEST_BINARY,
                                                .args = unpacking,
                                                .env = {testing_support::long_arrived},
                                                .capture = beside});
  EXPECT_EQ(normal.exit_code, 0) << normal.output;
  transcripts = c.result.output + normal.output;
  const outcome o = tally(dir.path(), in);
  f.lost += o.lost;
  f.duplicated += o.duplicated;
  f.unexpected += o.unexpected;
  f.damaged += o.damaged;
  f.dropped += dropped_by(normal.output);
  f.strays += o.stray_count();
  for (const auto& [kind, n] : o.strays) f.stray_kinds[kind] += n;
  return o;
}

}  // namespace

TEST(PowerCut, AnUncutRunFromAnEarlierCutsLeftoversKeepsEveryMessageOnce) {
  const start& s = the_start();
  EXPECT_EQ(s.left.lost, 0);
  EXPECT_EQ(s.left.duplicated, 0);
  EXPECT_EQ(s.left.unexpected, 0);
  EXPECT_EQ(s.left.damaged, 0);
  EXPECT_EQ(s.left.bundles, 0);
  // Every bundle was left whole by the earlier run, and is unpacked now,
  // all of them in one batch.
  EXPECT_EQ(passes(s.marks, "unpack/extracted"), 1);
  EXPECT_EQ(passes(s.marks, "unpack/committed"), 1);
  // What the earlier cut left is taken up: outputs and .kll sources read
  // again, one group's output cut short and kept as .bad.
  EXPECT_GT(passes(s.marks, "fileop/rename"), 0);
  EXPECT_GE(passes(s.marks, "fileop/commit"), 4);
  EXPECT_GE(passes(s.marks, "fileop/writeback"), 8);
  std::printf(
      "[ start    ] %ld packets, %ld messages; an uncut run from the earlier cut's "
      "leftovers: %ld file operations, %ld syncs of an output, %ld flushes\n",
      the_crash_inbound().packets, the_crash_inbound().messages, s.ops,
      passes(s.marks, "fileop/commit"), passes(s.marks, "fileop/writeback"));
}

TEST(PowerCut, CutsAtFileOperationsInEveryModelThenANormalRunLoseNoMessage) {
  const start& s = the_start();
  ASSERT_GT(s.ops, 100);
  const std::vector<long> at = cuts(s, wanted_cuts());
  const bool verbose = std::getenv("VORN_POWERCUT_CASES") != nullptr;
  std::map<std::string, model_figures> figures;
  for (const char* model : models) {
    model_figures& f = figures[model];
    for (long cut : at) {
      SCOPED_TRACE(std::string(model) + " cut after file operation " + std::to_string(cut));
      std::string transcripts;
      const outcome o = cut_then_run(cut, model, "", f, transcripts);
      EXPECT_EQ(o.lost, 0) << "messages lost; transcripts:\n" << transcripts;
      EXPECT_EQ(o.duplicated, 0) << "copies kept; transcripts:\n" << transcripts;
      EXPECT_EQ(o.unexpected, 0);
      EXPECT_EQ(o.damaged, 0);
      EXPECT_EQ(o.bundles, 0) << "bundles not unpacked; transcripts:\n" << transcripts;
      EXPECT_EQ(o.kept_bad, static_cast<long>(the_crash_inbound().damaged.size()));
      // An output whose name was synced before any of its bytes is an
      // empty file, which the next run deletes. One cut short is read
      // again and kept as .bad. Nothing else may be left.
      for (const auto& [kind, count] : o.strays) {
        EXPECT_EQ(kind, ".bad of a cut output") << count;
      }
      if (verbose) {
        std::string names;
        for (const std::string& n : o.stray_names) names += " " + n;
        std::printf("[ cut      ] %-9s %5ld lost %ld dup %ld stray %ld%s\n", model, cut, o.lost,
                    o.duplicated, o.stray_count(), names.c_str());
      }
    }
  }
  std::printf("[ models   ] %ld file operations per run, %zu cuts per model\n", s.ops, at.size());
  std::printf("[ models   ] %-9s %5s %6s %6s %6s %7s %8s %10s %10s %6s\n", "model", "cuts", "lost",
              "dup", "unexp", "dropped", "undone", "bytes lost", "bytes kept", "strays");
  long lost = 0, undone = 0;
  for (const char* model : models) {
    const model_figures& f = figures[model];
    std::string kinds;
    for (const auto& [kind, n] : f.stray_kinds) kinds += "; " + std::to_string(n) + " " + kind;
    std::printf("[ models   ] %-9s %5ld %6ld %6ld %6ld %7ld %8ld %10ld %10ld %6ld%s\n", model,
                f.cuts, f.lost, f.duplicated, f.unexpected, f.dropped, f.undone, f.bytes_lost,
                f.bytes_kept, f.strays, kinds.c_str());
    lost += f.lost;
    undone += f.undone;
    EXPECT_EQ(f.reached, f.cuts) << model;
  }
  std::string phases;
  for (const auto& [phase, n] : figures["undone"].phases) {
    phases += "; " + phase + " " + std::to_string(n);
  }
  std::printf("[ phases   ] cuts per phase, each model alike%s\n", phases.c_str());
  EXPECT_EQ(lost, 0);
  // The cuts did take something away. (The prefix model may keep nothing:
  // an output's name reaches the disk with the sync of its bytes, so no
  // surviving name has unsynced appends unless a sync failed.)
  EXPECT_GT(undone, 0);
  EXPECT_GT(figures["undone"].bytes_lost, 0);
}

// Without the syncs that order it, the run loses mail to a power cut: a
// sync of the output's content left out (its sources go before it is on
// disk), or the sync of the directory after the output was made (its name
// may never reach the disk while the deletions of its sources do).
struct mutation {
  const char* skip;   // the syncs taken as not done
  const char* model;  // the model in which the loss shows
};

class PowerCutMutation : public testing::TestWithParam<mutation> {};

TEST_P(PowerCutMutation, LosesMail) {
  const start& s = the_start();
  ASSERT_GT(s.ops, 100);
  model_figures f;
  long cases_with_loss = 0;
  // Over the second half of the run, once sources have been deleted.
  for (long n : spread(s.ops - s.ops / 2, wanted_cuts() == 0 ? 40 : 6)) {
    const long cut = s.ops / 2 + n;
    std::string transcripts;
    const outcome o = cut_then_run(cut, GetParam().model, GetParam().skip, f, transcripts);
    cases_with_loss += o.lost > 0;
  }
  std::printf("[ mutation ] %s syncs left out, model %s: %ld cuts, %ld lost in %ld of them\n",
              GetParam().skip, GetParam().model, f.cuts, f.lost, cases_with_loss);
  EXPECT_GT(f.lost, 0);
}

INSTANTIATE_TEST_SUITE_P(SyncsLeftOut, PowerCutMutation,
                         testing::Values(mutation{"file", "undone"},
                                         mutation{"directory", "unordered"}),
                         [](const testing::TestParamInfo<mutation>& p) {
                           return std::string(p.param.skip) + "_" + p.param.model;
                         });
