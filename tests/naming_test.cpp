// The names a run gives files, and the take-up of what an interrupted run
// left: over real files in a temporary directory.
#include "app/files/naming.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "app/base/vorn.h"
#include "app/merge/groupend.h"
#include "app/run/takeup.h"
#include "console/vidkit.h"
#include "platform/screen.h"
#include "tests/support/engine.h"
#include "tests/support/inbound.h"
#include "tools/pktwriter.h"

namespace {

namespace fs = std::filesystem;

using testing_support::contents;

// The tests name files without a directory, so they act on the current one, which dir_ provides
// for each test.
class Naming : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sets by hand the extension that getoptions chooses when no switch is given, since these
    // tests never call it.
    std::strcpy(pkte, "PKT");
    // The sink discards its bytes, so nothing the code under test prints through it reaches the
    // test output.
    screen::attach(
        screen::mode::transcript, 25, [](std::string_view) {}, false);
    vidkit_init();
  }

  // The names in the directory and what each holds.
  static std::set<std::pair<std::string, std::string>> files() {
    // Pairs of name and content let one comparison catch a lost file, a wrong name and changed
    // bytes alike.
    std::set<std::pair<std::string, std::string>> out;
    for (const auto& e : fs::directory_iterator(".")) {
      out.emplace(e.path().filename().string(), contents(e.path()));
    }
    return out;
  }

  static std::string packet(const std::string& subject) {
    pkt::message m;
    m.subject = subject;
    return pkt::packet_bytes(pkt::header(), {m});
  }

  // A failed assertion here returns from this helper only; the test that called it is marked
  // failed but runs on.
  static void put(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(pkt::write_file(name, bytes));
  }

  testing_support::working_dir dir_;
};

TEST_F(Naming, TakesUpLeftoversThatHoldPackets) {
  put("0000000a.kll", packet("a"));
  // The upper-case name is deliberate: the leftover must be recognised in either case, and comes
  // back as 0000000b.pkt in lower case.
  put("0000000B.NEW", packet("b"));
  // 60 bytes: an output without a message, which an interrupted run left
  // (a finished one deletes it itself): it goes.
  put("0000000c.new", pkt::packet_bytes(pkt::header(), {}));
  pktheadertype type3 = pkt::header();
  type3.pkttype = 3;
  put("0000000d.kll", pkt::packet_bytes(type3, {pkt::message{}}));  // not a packet to us
  put("0000000e.new", "not a packet, and short");                   // not ours
  takeup_leftovers();

  // 0000000c.new is missing from this list because it must be deleted, while the last two must
  // keep both name and bytes.
  const std::set<std::pair<std::string, std::string>> expected = {
      {"0000000a.pkt", packet("a")},
      {"0000000b.pkt", packet("b")},
      {"0000000d.kll", pkt::packet_bytes(type3, {pkt::message{}})},
      {"0000000e.new", "not a packet, and short"}};
  EXPECT_EQ(files(), expected);
}

TEST_F(Naming, TakenUpLeftoverNeverReplacesAPacket) {
  put("0000000a.kll", packet("old"));
  put("0000000a.pkt", packet("new arrival"));
  takeup_leftovers();

  const auto after = files();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_TRUE(after.count({"0000000a.pkt", packet("new arrival")}));
  // The new name of the old packet is not fixed, so it is found by elimination and checked for
  // shape: eight characters and ".pkt" make twelve.
  for (const auto& [name, bytes] : after) {
    if (name == "0000000a.pkt") continue;
    EXPECT_EQ(bytes, packet("old"));
    EXPECT_EQ(name.size(), 12u);
    EXPECT_EQ(name.substr(8), ".pkt");
  }
}

TEST_F(Naming, KeptSourcesGetPacketNamesBack) {
  put("0000000a.kll", packet("a"));
  put("0000000b.kll", packet("b"));
  put("0000000b.pkt", packet("arrived meanwhile"));
  // Both files are registered as sources already read before keep_sources runs; afterwards none
  // may be pending.
  testing_support::note_read_source("0000000a.kll");
  testing_support::note_read_source("0000000b.kll");
  keep_sources();

  EXPECT_EQ(pending_klls(), 0u);
  // Compares contents without names, because 0000000b.pkt is taken and that source has to come
  // back under another one. A multiset would also show a packet that was held twice.
  std::multiset<std::string> held;
  for (const auto& [name, bytes] : files()) {
    EXPECT_EQ(name.substr(8), ".pkt") << name;
    held.insert(bytes);
  }
  EXPECT_EQ(held,
            (std::multiset<std::string>{packet("a"), packet("b"), packet("arrived meanwhile")}));
}

TEST_F(Naming, FreshNameIsFreeUnderEveryExtension) {
  // Eight hexadecimal digits and the terminating null.
  char first[9];
  ASSERT_TRUE(freshname(first));
  // Take the next names under each extension in turn: each is passed over.
  const unsigned long n = std::strtoul(first, nullptr, 16);
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.new", n + 1);
  put(name, "x");
  // Upper case on purpose: a name counts as taken whatever the case of its digits or extension.
  std::snprintf(name, sizeof name, "%08lX.KLL", n + 2);
  put(name, "x");
  std::snprintf(name, sizeof name, "%08lx.pkt", n + 3);
  put(name, "x");
  char next[9];
  ASSERT_TRUE(freshname(next));
  // If the first name was 0000001f, then 20, 21 and 22 are occupied and 00000023 must follow.
  EXPECT_EQ(std::strtoul(next, nullptr, 16), n + 4);
  EXPECT_EQ(std::strlen(next), 8u);
}

TEST_F(Naming, RunMadeNamesMatchIgnoringCase) {
  note_new("0000abcd");
  EXPECT_TRUE(made_new("0000ABCD"));
  EXPECT_FALSE(made_new("0000abce"));
  // Forgetting uses the other case than noting did, so removal has to ignore case just as the
  // lookup does.
  forget_new("0000ABCD");
  EXPECT_FALSE(made_new("0000abcd"));
}

}  // namespace
