// The run sequence seen from outside: arguments, transcript and exit code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/process.h"

using testing_support::run;
using testing_support::temp_dir;

TEST(Run, EchoesArgumentsBeforeTheTranscript) {
  temp_dir dir;
  const auto r = run(VORN_BINARY, {"a", "b"}, dir.path(), {"TERM=dumb"});
  EXPECT_EQ(r.exit_code, 0);
  const std::string head = std::string("0 - ") + VORN_BINARY + "\n1 - a\n2 - b\n";
  // This has to be ASSERT, because the substr below throws when the output is shorter than head,
  // so the test must stop here first.
  ASSERT_EQ(r.output.substr(0, head.size()), head) << r.output;
  const std::string rest = r.output.substr(head.size());
  EXPECT_NE(rest.find("Vorn General-Purpose .PKT file sorter + filter\n"), std::string::npos)
      << rest;
  EXPECT_NE(rest.find("No files to process.\n"), std::string::npos) << rest;
  EXPECT_EQ(rest.find('\x1b'), std::string::npos) << "escape bytes in a transcript";
}

TEST(Run, EchoesOnlyTheFirstFiftyArguments) {
  temp_dir dir;
  std::vector<std::string> args;
  for (int i = 1; i <= 60; i++) args.push_back("arg" + std::to_string(i));
  const auto r = run(VORN_BINARY, args, dir.path());
  EXPECT_EQ(r.exit_code, 0);
  // The program path takes index 0, so fifty echoed lines end at 49 with arg49, and arg50 is the
  // first one left out. The leading newline ties the match to the start of a line.
  EXPECT_NE(r.output.find("\n49 - arg49\n"), std::string::npos);
  EXPECT_EQ(r.output.find("50 - arg50"), std::string::npos);
}
