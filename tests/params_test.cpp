#include "app/options/params.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/vorn.h"
#include "app/options/options.h"
#include "tests/support/engine.h"
#include "tests/support/process.h"

namespace {

// Fills _argv and _argc as main does: entry 0 is the program's path, the
// rest are `args`; unused entries are null. Cleared again at the end.
class Arguments {
 public:
  explicit Arguments(std::vector<std::string> args, std::string program = "vorn")
      : store_(std::move(args)) {
    store_.insert(store_.begin(), std::move(program));
    clear();
    for (std::size_t i = 0; i < store_.size(); i++) _argv[i] = store_[i].data();
    _argc = static_cast<int32_t>(store_.size());
  }
  ~Arguments() { clear(); }
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;

 private:
  static void clear() {
    for (char*& a : _argv) a = nullptr;
    _argc = 0;
  }
  std::vector<std::string> store_;
};

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += "[" + a + "] ";
  return s;
}

TEST(GetOptions, SetsExtensionOrShowsHelp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::optional<std::string> help;  // the help text, then exit code 1
  const std::string long_value(200, 'q');
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> pkte;
  };
  const Case cases[] = {
      {{}, "PKT"},
      {{"/e=qqq"}, "QQQ"},
      {{"/E=QQQ"}, "QQQ"},
      {{"/e:qqq"}, "QQQ"},
      {{"/e-qqq"}, "QQQ"},
      {{"/eqqq"}, "QQQ"},
      {{"-e=qqq"}, "QQQ"},
      {{"/e=.qqq"}, "QQQ"},
      {{"/e=..qqq"}, ".QQQ"},
      {{"/e==qqq"}, "=QQQ"},
      {{"/e"}, "PKT"},
      {{"/e="}, "PKT"},
      {{"/e", "qqq"}, "PKT"},
      {{"/ext=qqq"}, "XT=QQQ"},
      {{"/e=aaa", "-e=bbb"}, "BBB"},
      {{"-e=bbb", "/e=aaa"}, "BBB"},
      {{"/e=aaa", "/e=bbb"}, "AAA"},
      {{"x/e=qqq"}, "PKT"},
      {{"/e=\x82t\xE9"}, "\x82T\xE9"},
      // Cut to what buf (127) and then pkte (79) hold.
      {{"/e=" + long_value}, std::string(79, 'Q')},
      {{"/?"}, help},
      {{"-?"}, help},
      {{"/?x"}, help},
      {{"/e=qqq", "/?"}, help},
      {{"foo", "-e=qqq", "-?"}, help},
      {{"-h"}, help},
      {{"--help"}, help},
      // Built names would leave the current directory.
      {{"/e=../pkt"}, help},
      {{"-e=a/b"}, help},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Arguments args(c.args);
    std::memset(pkte, 0, sizeof pkte);
    if (c.pkte) {
      getoptions();
      EXPECT_STREQ(pkte, c.pkte->c_str());
    } else {
      EXPECT_EXIT(getoptions(), ::testing::ExitedWithCode(1), "");
    }
  }
}

TEST(GetOptions, DirKeepsItsCaseAndItsSeparateValueIsNoSwitch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> dir;  // none: no --dir; "?": the help, then exit code 1
    std::string pkte = "PKT";
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"--dir=/Var/In"}, "/Var/In"},
      {{"--DIR=in"}, "in"},
      {{"--dir", "/Var/In"}, "/Var/In"},
      {{"-d", "In"}, "In"},
      {{"/d", "In"}, "In"},
      {{"-D=In"}, "In"},
      {{"/d:In"}, "In"},
      // A path after -d is the value, never the /e switch it begins like.
      {{"-d", "/export/In", "-e=qqq"}, "/export/In", "QQQ"},
      {{"-d", "/e=in"}, "/e=in"},
      // The first form found: --dir, then -d, then /d.
      {{"/d=b", "--dir=a"}, "a"},
      {{"-d"}, "?"},
      {{"--dir="}, "?"},
      {{"--dir"}, "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Arguments args(c.args);
    if (c.dir == "?") {
      EXPECT_EXIT(getoptions(), ::testing::ExitedWithCode(1), "");
      continue;
    }
    getoptions();
    EXPECT_EQ(workdir == nullptr ? std::optional<std::string>() : std::string(workdir), c.dir);
    EXPECT_STREQ(pkte, c.pkte.c_str());
  }
}

// --then keeps the command as given, case and blanks, and a command given
// as an argument of its own is never searched for switches: a script under
// /etc would pass for the /e switch, a "-q" in it for Vorn's own.
TEST(GetOptions, ThenKeepsItsCommandAndItsSeparateValueIsNoSwitch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> command;  // none: no --then; "?": the help, then exit code 1
    std::string pkte = "PKT";
    bool quiet = false;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"--then=hpt toss"}, "hpt toss"},
      {{"--THEN=Hpt -c /etc/Fido.cfg toss"}, "Hpt -c /etc/Fido.cfg toss"},
      {{"--then", "/etc/fido/Toss -q"}, "/etc/fido/Toss -q"},
      {{"--then", "-q", "-e=qqq"}, "-q", "QQQ"},
      {{"-q", "--then=x"}, "x", "PKT", true},
      {{"--then="}, "?"},
      {{"--then"}, "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Arguments args(c.args);
    if (c.command == "?") {
      EXPECT_EXIT(getoptions(), ::testing::ExitedWithCode(1), "");
      continue;
    }
    getoptions();
    EXPECT_EQ(thencommand == nullptr ? std::optional<std::string>() : std::string(thencommand),
              c.command);
    EXPECT_STREQ(pkte, c.pkte.c_str());
    EXPECT_EQ(quiet, c.quiet);
  }
}

// The version line alone, shown even under -q (it was asked for by name),
// then exit code 0.
TEST(GetOptions, VersionEndsWithZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<std::string> cases[] = {{"--version"}, {"-q", "--version"}, {"--VERSION"}};
  for (const std::vector<std::string>& c : cases) {
    SCOPED_TRACE(joined(c));
    Arguments args(c);
    EXPECT_EXIT(
        {
          testing_support::start_console(
              [](std::string_view bytes) { std::fwrite(bytes.data(), 1, bytes.size(), stderr); });
          getoptions();
        },
        // After the console's own first line, nothing but the version.
        ::testing::ExitedWithCode(0), "^vidkit init'd\nvorn [0-9]+\\.[0-9]+\\.[0-9]+\n$");
  }
}

TEST(ParamSwitch, SearchesAfterTheProgramPathToTheFirstEmptyEntry) {
  {
    // A program installed as /export/bin/vorn must not read its own path as /e.
    Arguments args({"/e=aaa"}, "/export/bin/vorn");
    ASSERT_NE(paramswitch("/e"), nullptr);
    EXPECT_STREQ(paramval("/e"), "AAA");
  }
  {
    Arguments args({}, "/export/bin/vorn");
    EXPECT_EQ(paramswitch("/e"), nullptr);
  }
  {
    Arguments args({"plain", "/x", "/e=aaa"});
    _argv[2] = nullptr;  // the capture stopped early; _argc still counts all
    EXPECT_EQ(paramswitch("/e"), nullptr);
    ASSERT_NE(paramval("/e"), nullptr);
    EXPECT_STREQ(paramval("/e"), "");
  }
}

// A "--" switch is its whole name, alone or with "=" and a value; the
// others keep matching the arguments that begin with them.
TEST(ParamSwitch, KnowsDashDashSwitchesByTheirWholeName) {
  struct Case {
    std::vector<std::string> args;
    const char* text;
    const char* found;  // null: no match
  };
  const Case cases[] = {
      {{"--dir=In"}, "--dir", "--DIR=IN"},
      {{"--DIR"}, "--dir", "--DIR"},
      {{"--dirty"}, "--dir", nullptr},
      {{"--dir-x"}, "--dir", nullptr},
      {{"--dry-runX", "--dry-run"}, "--dry-run", "--DRY-RUN"},
      {{"--wait60"}, "--wait", nullptr},
      {{"-qx"}, "-q", "-QX"},
      {{"/ext=q"}, "/e", "/EXT=Q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args) + c.text);
    Arguments args(c.args);
    const char* found = paramswitch(c.text);
    if (c.found == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_STREQ(found, c.found);
    }
  }
}

TEST(UnknownSwitch, NamesTheFirstDashDashArgumentNotKnownWhole) {
  constexpr const char* known[] = {"--dir=", "--wait=", "--dry-run"};
  struct Case {
    std::vector<std::string> args;
    const char* unknown;  // null: every one known
  };
  const Case cases[] = {
      {{}, nullptr},
      {{"--dry-run", "--DRY-RUN", "--wait=5", "--dir=x"}, nullptr},
      // Known alone: the value of --dir follows, that of --wait is refused later.
      {{"--wait", "--dir", "x"}, nullptr},
      {{"--dryrun"}, "--dryrun"},
      {{"--dry-run=yes"}, "--dry-run=yes"},
      {{"--Waitx=5"}, "--Waitx=5"},
      {{"--"}, "--"},
      {{"--dry-run", "--dirty", "--x"}, "--dirty"},
      // A directory after a switch that takes it is a value, whatever it looks like.
      {{"--dir", "--weird"}, nullptr},
      {{"-d", "--weird"}, nullptr},
      // Slash and single-dash arguments are looked up as before, or ignored.
      {{"/x", "-x", "plain", "-"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Arguments args(c.args);
    const char* unknown = unknown_switch(known);
    if (c.unknown == nullptr) {
      EXPECT_EQ(unknown, nullptr);
    } else {
      ASSERT_NE(unknown, nullptr);
      EXPECT_STREQ(unknown, c.unknown);
    }
  }
}

TEST(ParamSwitch, ReturnsTheWholeArgumentUpperCased) {
  Arguments args({"-x", "/eXt=q:q"});
  const char* found = paramswitch("/E");
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found, "/EXT=Q:Q");
  EXPECT_STREQ(paramval("/e"), "XT=Q:Q");
  EXPECT_STREQ(paramval("/ext"), "Q:Q");
}

TEST(ParamSwitch, OverLongTextsStayInBounds) {
  const std::string long_switch = "/" + std::string(100, 'e');
  Arguments args({long_switch + "=qqq", "/" + std::string(300, 'k')});
  // A switch text longer than its copy matches nothing.
  EXPECT_EQ(paramswitch(long_switch.c_str()), nullptr);
  EXPECT_STREQ(paramval(long_switch.c_str()), "");
  const char* cut = paramswitch("/k");
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(std::strlen(cut), 127u);
}

// The help text reaches the screen, the run ends with 1 and no file is touched.
TEST(ShowHelp, ProgramPrintsHelpAndTouchesNoFile) {
  testing_support::temp_dir dir;
  const testing_support::run_result r =
      testing_support::run(VORN_BINARY, {"/e=qqq", "/?"}, dir.path());
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find("Vorn.Exe Options:"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(" /e=PKT    Specifies you are working with .PKT files"),
            std::string::npos);
  EXPECT_NE(r.output.find(" /e=QQQ    Specifies you are working with .QQQ files"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
