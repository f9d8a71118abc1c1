// End to end: --dry-run does the whole run and leaves the directory as it
// was, and the figures it prints are those of the real run that follows.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/inbound.h"
#include "tests/support/process.h"
#include "tools/pktwriter.h"

namespace {

using testing_support::capture_to;
using testing_support::contents;
using testing_support::echo;
using testing_support::has;
using testing_support::put_packet;
using testing_support::run_in;
using testing_support::run_result;
using testing_support::snapshot;
using testing_support::temp_dir;

// The lines of a transcript that give the run's figures: the totals of
// messages and what the filter dropped.
std::vector<std::string> figures(const std::string& transcript) {
  std::vector<std::string> out;
  std::istringstream in(transcript);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("\u25A0 messages: ", 0) == 0 || line.rfind("* Area ", 0) == 0 ||
        line.rfind("* and ", 0) == 0) {
      out.push_back(line);
    }
  }
  return out;
}

TEST(DryRun, ChangesNoFileAndPrintsTheFiguresOfTheRealRun) {
  temp_dir dir;
  std::map<std::string, int> sent;
  ASSERT_TRUE(pkt::write_file(dir.file("areas.bbs"), "My areas\r\n/fido/test FIDOTEST\r\n"));
  // Two groups, echomail of unlisted areas among them.
  pktheadertype other = pkt::header();
  other.destnode = 7;
  put_packet(dir.file("00000001.pkt"), pkt::header(),
             {echo("FIDOTEST", "a"), echo("UNLISTED", "b"), echo("OTHER", "c")}, sent);
  put_packet(dir.file("00000002.pkt"), other, {echo("FIDOTEST", "d"), echo("UNLISTED", "e")}, sent);
  // A damaged packet: junk between two messages.
  const std::string first = pkt::packet_bytes(pkt::header(), {echo("FIDOTEST", "f")}, false);
  ASSERT_TRUE(pkt::write_file(
      dir.file("00000003.pkt"),
      first + "junk" + pkt::message_bytes(echo("FIDOTEST", "g")) + std::string(2, '\0')));
  // What an interrupted run left: a source read to its end, and an output.
  put_packet(dir.file("00000004.kll"), pkt::header(), {echo("FIDOTEST", "h")}, sent);
  put_packet(dir.file("00000005.new"), other, {echo("FIDOTEST", "i")}, sent);

  const auto before = snapshot(dir.path());
  const run_result dry =
      run_in(dir.path(), {.args = {"--dry-run"}, .capture = capture_to::beside_dir});
  EXPECT_EQ(dry.exit_code, 0) << dry.output;
  EXPECT_TRUE(has(dry.output, "Dry run: no file is created, renamed, deleted or changed.\n"))
      << dry.output;
  EXPECT_TRUE(has(dry.output, "* 00000003.pkt would be kept as .bad: junk at ")) << dry.output;
  EXPECT_EQ(snapshot(dir.path()), before) << dry.output;

  const run_result real = run_in(dir.path(), {.capture = capture_to::beside_dir});
  EXPECT_EQ(real.exit_code, 0) << real.output;
  const std::vector<std::string> shown = figures(dry.output);
  ASSERT_EQ(shown.size(), 3u) << dry.output;  // the totals, UNLISTED and OTHER
  EXPECT_EQ(shown, figures(real.output)) << dry.output << real.output;
  EXPECT_NE(snapshot(dir.path()), before);
}

// A dry run reads the leftovers of an interrupted run under their own
// names, and says what it would write, delete and rename, not that it does.
TEST(DryRun, SpeaksInTheConditionalAndNamesTheFilesItReads) {
  temp_dir dir;
  std::map<std::string, int> sent;
  pktheadertype other = pkt::header();
  other.destnode = 7;
  put_packet(dir.file("00000001.pkt"), pkt::header(), {echo("FIDOTEST", "a")}, sent);
  put_packet(dir.file("00000002.kll"), pkt::header(), {echo("FIDOTEST", "b")}, sent);
  put_packet(dir.file("00000003.new"), other, {echo("FIDOTEST", "c")}, sent);
  testing_support::set_ages(dir.path(), {"00000001.pkt", "00000002.kll", "00000003.new"});

  const run_result dry = run_in(dir.path(), {.args = {"--dry-run"}});
  EXPECT_EQ(dry.exit_code, 0) << dry.output;
  for (const char* shown :
       {"Reading 00000001.PKT\n", "Reading 00000002.KLL\n", "Processing 00000003.NEW.. from ",
        "Reading 00000003.NEW\n", "Sorting.. Would write.. Would kill completed sources... ",
        "\nWould rename .NEW files to PKT files\n"}) {
    EXPECT_TRUE(has(dry.output, shown)) << shown << "\n" << dry.output;
  }
  for (const char* hidden :
       {"Reading 00000002.PKT", "00000003.PKT", "Writing..", "Killing", "Renaming"}) {
    EXPECT_FALSE(has(dry.output, hidden)) << hidden << "\n" << dry.output;
  }
}

}  // namespace
