// Power cuts at the commit points of a batch of bundles. From the deletion
// of a bundle's B.unp on, its members alone hold its mail: they must be on
// disk before it, which the batch's sync of its members sees to. The
// machine is stopped after each file operation from that sync to the first
// packet name of a member, in every model of what survives unsynced, and a
// normal run follows: every message once, nothing else left.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/support/bundles.h"
#include "tests/support/crash_inbound.h"
#include "tests/support/inbound.h"
#include "tests/support/process.h"

namespace {

using testing_support::capture_to;
using testing_support::passes;
using testing_support::run_in;
using testing_support::run_result;
using testing_support::temp_dir;
using testing_support::trace;

using counts = std::map<std::string, int>;

const char* const bundle_names[] = {"0000aaa1.mo0", "0000aaa2.tu0"};

// Two ZIP bundles of three packets each, one batch.
void make_inbound(const std::string& dir, counts& sent) {
  int n = 0;
  for (const char* name : bundle_names) {
    const auto members = testing_support::packet_members(name, 3, 4 + n++, sent);
    ASSERT_TRUE(pkt::write_file(dir + "/" + name, testing_support::zip_bytes(members)));
  }
  testing_support::set_ages(dir, testing_support::listing(dir));
}

// A run of the power-cut build over `dir`: cut after file operation `cut`
// (none when 0) in `model`; the marks it passed.
trace run_cut(const std::string& dir, long cut, const std::string& model, run_result& r) {
  const std::string path = dir + ".trace";
  std::vector<std::string> env = {"VORN_POWERCUT_TRACE=" + path, "VORN_POWERCUT_MODEL=" + model};
  if (cut > 0) env.push_back("VORN_POWERCUT=" + std::to_string(cut));
  r = run_in(dir, {.program = VORN_POWERCUT_BINARY,
                   .args = {"--unpack"},
                   .env = env,
                   .capture = capture_to::beside_dir});
  const trace t = testing_support::read_trace(path);
  std::remove(path.c_str());
  return t;
}

std::vector<std::string> not_packets(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& name : testing_support::listing(dir)) {
    if (!testing_support::is_packet_name(name)) out.push_back(name);
  }
  return out;
}

TEST(PowerCutAtCommit, EveryMessageOfTheBundlesOnceAfterAnyCut) {
  // The file operations of an uncut run up to the batch's marks.
  long extracted = 0, named = 0;
  {
    temp_dir dir;
    counts sent;
    make_inbound(dir.path(), sent);
    run_result r;
    const trace t = run_cut(dir.path(), 0, "undone", r);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    ASSERT_EQ(passes(t, "unpack/extracted"), 1) << "one batch";
    long ops = 0;
    bool committed = false;
    for (const auto& [name, times] : t) {
      if (name == "unpack/extracted") extracted = ops;
      if (name == "unpack/committed") committed = true;
      if (name.rfind("fileop/", 0) != 0) continue;
      // The first packet name of a member, after the commit points.
      if (committed && named == 0 && name == "fileop/rename") named = ops + 1;
      ops += times;
    }
    ASSERT_GT(named, extracted + 2) << "a commit point per bundle and the directory's sync";
  }
  long cuts = 0, reached = 0;
  for (const char* model : {"undone", "prefix", "renames", "unordered"}) {
    for (long cut = extracted; cut <= named; cut++) {
      SCOPED_TRACE(std::string(model) + " cut after file operation " + std::to_string(cut));
      temp_dir dir;
      counts sent;
      make_inbound(dir.path(), sent);
      run_result r;
      const trace t = run_cut(dir.path(), cut, model, r);
      cuts++;
      reached += r.signal == SIGKILL;
      EXPECT_EQ(passes(t, "cut/unsupported"), 0);
      const run_result next = run_in(dir.path(), {.program = VORN_CRASHTEST_BINARY,
                                                  .args = {"--unpack"},
                                                  .capture = capture_to::beside_dir});
      EXPECT_EQ(next.exit_code, 0) << next.output;
      testing_support::expect_each_once(sent, testing_support::messages_in_packets(dir.path()));
      EXPECT_EQ(not_packets(dir.path()), std::vector<std::string>{})
          << r.output << "\n" << next.output;
    }
  }
  std::printf("[ commit   ] %ld cuts from the members' sync to the first packet name, %ld reached\n",
              cuts, reached);
  EXPECT_EQ(reached, cuts);
}

}  // namespace
