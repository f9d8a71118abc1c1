// The directory scan over real packet files in a temporary directory, the
// header signatures, and the table walks.
#include "app/scan/dirscan.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/base/simulate.h"
#include "app/base/vorn.h"
#include "console/vidkit.h"
#include "platform/dosmem.h"
#include "platform/screen.h"
#include "platform/video.h"
#include "tests/support/engine.h"
#include "tests/support/inbound.h"
#include "tools/pktwriter.h"

namespace {

using testing_support::numbered;

namespace fs = std::filesystem;

// One message makes a packet larger than an empty one.
std::string packet(const pktheadertype& h) { return pkt::packet_bytes(h, {pkt::message{}}); }

// ASSERT_TRUE returns from put alone: after a failed write the test is marked as failed but its
// body goes on.
void put(const std::string& name, const std::string& bytes) {
  ASSERT_TRUE(pkt::write_file(name, bytes)) << name;
}

// The names handed over by parse_dir, in listing order.
std::vector<std::string> handed;
// The callback gets nothing but the name, so the list it fills has to be a global, emptied before
// each walk that is checked.
void collect(char* name) { handed.emplace_back(name); }

class Scan : public ::testing::Test {
 protected:
  // The scan keeps its state in globals that outlive a test, so each test starts by clearing the
  // table, the counts and the list of names. The wanted extension is set here too, without a dot.
  void SetUp() override {
    totaldirfiles = 0;
    curdirfile = 0;
    dirfiles = nullptr;
    areas = nullptr;
    totalareas = 0;
    std::strcpy(pkte, "PKT");
    handed.clear();

    dpmi::configure();
    sim_inityet = 0;

    transcript_.clear();
    // The callback holds this, so it may be called only while the fixture lives. The transcript is
    // emptied first, so that it keeps whatever is written from the start of the console on.
    testing_support::start_console([this](std::string_view bytes) { transcript_.append(bytes); });
  }

  // The signature the scan stored for base name `name`.
  uint32_t stored_crc(const std::string& name) {
    for (int32_t i = 0; i < totaldirfiles; i++) {
      if (name == dirfiles[i].name) return dirfiles[i].crc;
    }
    // ADD_FAILURE does not end the test; the 0 returned lets the caller go on to its other cases.
    ADD_FAILURE() << name << " not in the table";
    return 0;
  }

  testing_support::working_dir dir_;
  std::string transcript_;
};

TEST_F(Scan, TakesOnlyPacketsLargerThanAnEmptyOne) {
  const pktheadertype h = pkt::header();
  put("EMPTY.PKT", pkt::packet_bytes(h, {}));          // 60 bytes
  // The extra byte is no message, yet the file is taken: the size alone separates it from the 60
  // bytes of a header with nothing in it.
  put("ONEMORE.PKT", pkt::packet_bytes(h, {}) + "x");  // 61 bytes
  getdirfiles();
  ASSERT_EQ(totaldirfiles, 1);
  EXPECT_STREQ(dirfiles[0].name, "ONEMORE");
}

TEST_F(Scan, ProgressLineShowsNumberNameAndSignature) {
  // process_dirfiles is called here without getdirfiles, so the test supplies the table itself,
  // with the 3200 entries that the scan can hold. It is a local: dirfiles must not be used once
  // the test has returned, and SetUp clears it for the next one.
  std::vector<dirfiletype> table(3200);
  dirfiles = table.data();
  const pktheadertype h = pkt::header();
  put("ABCD.PKT", packet(h));
  char name[] = "ABCD";
  listedname = "ABCD.PKT";  // as parse_dir hands it over
  process_dirfiles(name);
  listedname = "";

  ASSERT_EQ(totaldirfiles, 1);
  char expected[80];
  std::snprintf(expected, sizeof expected, "\x10   1 File:     ABCD.PKT Signature: %lx",
                static_cast<unsigned long>(header_signature(h)));
  EXPECT_EQ(vram::row_text(c_ti.cur_y), expected);
  // The cursor stays on the row just written, so the next progress line would overwrite this one.
  EXPECT_EQ(c_ti.cur_x, 1) << "the progress line ends in a carriage return only";
}

TEST_F(Scan, PassesOverNonPacketsSilently) {
  std::vector<dirfiletype> table(3200);
  dirfiles = table.data();
  pktheadertype type3 = pkt::header();
  type3.pkttype = 3;
  put("TYPE3.PKT", packet(type3));
  put("SHORT.PKT", packet(pkt::header()).substr(0, 40));  // a header cut short
  // Three ways to fail: a packet type other than 2, a file of 40 bytes where the header alone
  // takes 58, and a name with no file behind it. None may add an entry, write text or move the
  // cursor.
  for (const char* n : {"TYPE3", "SHORT", "MISSING"}) {
    // The copy gives process_dirfiles a buffer it may write to, which a string literal is not.
    std::string name = n;
    process_dirfiles(name.data());
  }
  EXPECT_EQ(totaldirfiles, 0);
  EXPECT_EQ(vram::row_text(c_ti.cur_y), "");
  EXPECT_EQ(c_ti.cur_y, 1);
}

// Each case writes a group header and a candidate header; they must agree
// in signature, and after mask_header in all 58 bytes, exactly when `same`.
struct signaturecase {
  const char* what;
  void (*group)(pktheadertype&);
  void (*candidate)(pktheadertype&);
  bool same;
};

// A baud word of 2 changes what the date fields mean: year and month then hold points and count
// towards the signature, while in other headers they are a date and do not. The cases below change
// both kinds.
void type22(pktheadertype& h) {
  h.baud = 2;   // the sub-version word of a type 2.2 header
  h.year = 5;   // originating point
  h.month = 7;  // destination point
}

const signaturecase signaturecases[] = {
    {"date", [](pktheadertype&) {},
     [](pktheadertype& h) {
       h.year = 1999;
       h.month = 3;
       h.day = 17;
     },
     true},
    {"time", [](pktheadertype&) {},
     [](pktheadertype& h) {
       h.hour = 23;
       h.minute = 59;
       h.second = 58;
     },
     true},
    {"baud", [](pktheadertype&) {}, [](pktheadertype& h) { h.baud = 2400; }, true},
    {"password", [](pktheadertype&) {},
     [](pktheadertype& h) { std::memcpy(h.password, "SECRET", 6); }, false},
    {"zone", [](pktheadertype&) {}, [](pktheadertype& h) { h.destzone = h.destzone2 = 2; }, false},
    {"point", [](pktheadertype&) {}, [](pktheadertype& h) { h.origpoint2 = 1; }, false},
    {"product data", [](pktheadertype&) {}, [](pktheadertype& h) { h.productdata[3] = 1; }, false},
    {"node", [](pktheadertype&) {}, [](pktheadertype& h) { h.destnode = 3; }, false},
    {"2.2 reserved bytes", type22,
     [](pktheadertype& h) {
       // Day and second are among the fields that stay ignored under type 2.2, unlike year and
       // month in the next two cases.
       type22(h);
       h.day = 9;
       h.second = 4;
     },
     true},
    {"2.2 origin point", type22,
     [](pktheadertype& h) {
       type22(h);
       h.year = 6;
     },
     false},
    {"2.2 destination point", type22,
     [](pktheadertype& h) {
       type22(h);
       h.month = 8;
     },
     false},
    // The same bytes but for the sub-version: a 2.2 packet never joins a 2+ group.
    {"2.2 against 2+", type22,
     [](pktheadertype& h) {
       type22(h);
       h.baud = 9600;
     },
     false},
    {"2+ against 2.2",
     [](pktheadertype& h) {
       // The pair above with its roles swapped. mask_header treats its two arguments differently,
       // so refusing one order does not prove that the other is refused.
       type22(h);
       h.baud = 9600;
     },
     type22, false},
};

// Case i is written as a pair of files, G and C with the same number, and one scan reads them all.
// Each pair is then compared twice, by the signatures stored in the table and by the bytes after
// masking, and both must give the same answer.
TEST_F(Scan, SignatureIgnoresOnlyDateTimeAndBaud) {
  const std::size_t n = std::size(signaturecases);
  std::vector<pktheadertype> groups(n, pkt::header()), candidates(n, pkt::header());
  for (std::size_t i = 0; i < n; i++) {
    signaturecases[i].group(groups[i]);
    signaturecases[i].candidate(candidates[i]);
    put(numbered("G", i, ".PKT"), packet(groups[i]));
    put(numbered("C", i, ".PKT"), packet(candidates[i]));
  }
  getdirfiles();
  // Packets of equal signature still get an entry each; the scan does not merge them.
  ASSERT_EQ(totaldirfiles, static_cast<int32_t>(2 * n));

  for (std::size_t i = 0; i < n; i++) {
    const signaturecase& c = signaturecases[i];
    const uint32_t g = stored_crc(numbered("G", i));
    EXPECT_EQ(g, header_signature(groups[i])) << c.what;
    EXPECT_EQ(g == stored_crc(numbered("C", i)), c.same) << c.what;

    // mask_header changes its first argument, so it works on a copy. A candidate that belongs to
    // the group becomes equal to the group's header byte for byte.
    pktheadertype masked = candidates[i];
    mask_header(masked, groups[i]);
    EXPECT_EQ(std::memcmp(&masked, &groups[i], sizeof masked) == 0, c.same) << c.what;
  }
}

TEST_F(Scan, FindsNamesWrittenInLowerCase) {
  put("abcd1234.pkt", packet(pkt::header()));
  getdirfiles();
  ASSERT_EQ(totaldirfiles, 1);
  EXPECT_STREQ(dirfiles[0].name, "ABCD1234");
}

TEST_F(Scan, ReportsBaseNameTooLong) {
  // Nine characters before the dot, one more than a DOS name allows; the file is reported and left
  // out of the table.
  put("LONGNAME1.PKT", packet(pkt::header()));
  getdirfiles();
  EXPECT_EQ(totaldirfiles, 0);
  EXPECT_NE(transcript_.find(
                "Filename: LONGNAME1.PKT is too long; DOS name limitations are in effect.\n"),
            std::string::npos)
      << transcript_;
}

TEST_F(Scan, HandsOverOnlyNamesWithTheWantedExtension) {
  const std::string bytes = packet(pkt::header());
  // Of the names ending in PKT, A.B.PKT fails for its second dot, .PKT for its empty base and PKT
  // for having no dot. XPKT.PKT is taken, since only the part after the dot is compared.
  for (const char* name : {"PKTLIST.TXT", "PKTLIST.PKT", "XPKT.PKT", "A.PKTX", "A.XPKT", "A.B.PKT",
                           "PKT", ".PKT", "low.pkt", "A.NEW", "B.KLL"}) {
    put(name, bytes);
  }
  // A directory with a fitting name must not be handed over.
  fs::create_directory("DIR.PKT");

  struct pass {
    const char* wanted;
    std::set<std::string> names;
  };
  for (const pass& p :
       {pass{"PKT", {"PKTLIST", "XPKT", "LOW"}}, pass{"pkt", {"PKTLIST", "XPKT", "LOW"}},
        pass{".NEW", {"A"}}, pass{".kll", {"B"}}}) {
    handed.clear();
    parse_dir(p.wanted, collect);
    // The count is compared as well because the set below would hide a name that came twice. The
    // set in turn leaves the listing order open.
    EXPECT_EQ(handed.size(), p.names.size()) << p.wanted << ": a name handed over twice";
    EXPECT_EQ(std::set<std::string>(handed.begin(), handed.end()), p.names) << p.wanted;
  }
}

TEST_F(Scan, PassesOverPacketsBeyondTableCapacity) {
  const std::string bytes = packet(pkt::header());
  // One file more than the table holds. Which one is left out depends on the listing order, so the
  // test asks only for 3200 different names.
  for (int i = 0; i < 3201; i++) put(numbered("P", i, ".PKT"), bytes);
  getdirfiles();
  ASSERT_EQ(totaldirfiles, 3200);
  std::set<std::string> names;
  for (int32_t i = 0; i < totaldirfiles; i++) names.insert(dirfiles[i].name);
  EXPECT_EQ(names.size(), 3200u);
  EXPECT_EQ(vram::row_text(1), "\xFE 3200 files to process.");
}

TEST_F(Scan, SummaryLineReplacesExplanatoryLines) {
  cprintf("Banner\r\n");
  put("A.PKT", packet(pkt::header()));
  put("B.PKT", packet(pkt::header()));
  getdirfiles();

  EXPECT_EQ(vram::row_text(1), "Banner");
  EXPECT_EQ(vram::row_text(2), "\xFE 2 files to process.");
  // The two explanatory lines are gone from the screen, the first replaced by the summary and the
  // second blanked, but the transcript still holds both.
  EXPECT_EQ(vram::row_text(3), "");
  EXPECT_EQ(vram::row_text(4), "");
  EXPECT_EQ(c_ti.cur_y, 3);
  EXPECT_NE(transcript_.find("Getting directory of files and their header information.\n"
                             "(This may take a moment if you have quite a few files.)\n"),
            std::string::npos)
      << transcript_;
}

TEST(ScanEndToEnd, EmptyDirectoryEndsRunWithNoFiles) {
  char pattern[] = "/tmp/dirscan_e2e.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  // Input comes from /dev/null, so a run that waited for a key would meet the end of input instead
  // of hanging the test.
  const std::string command =
      "cd '" + dir.string() + "' && '" VORN_BINARY "' > transcript.txt 2>&1 < /dev/null";
  const int status = std::system(command.c_str());
  // WEXITSTATUS means something only for a process that exited by itself, so this is asked first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::ifstream in(dir / "transcript.txt", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // The screen's byte 0xFE, seen in the tests above, arrives in the redirected output as the UTF-8
  // character U+25A0.
  EXPECT_NE(text.str().find("\u25A0 0 files to process.\nNo files to process.\n"),
            std::string::npos)
      << text.str();
  fs::remove_all(dir);
}

// parse_fastdir over a table made by hand.
class FastDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two signatures, 11 and 22, are interleaved. The third entry has signature 11 but an empty
    // name, the sign of an entry already dealt with, so no walk may visit it.
    table_ = {{"A", 11}, {"B", 22}, {"", 11}, {"C", 11}, {"D", 22}};
    dirfiles = table_.data();
    totaldirfiles = static_cast<int32_t>(table_.size());
    visits.clear();
  }
  // dirfiles points into table_, which goes away with the fixture, so the global is cleared first.
  void TearDown() override {
    dirfiles = nullptr;
    totaldirfiles = 0;
  }

  std::vector<dirfiletype> table_;

 public:
  // "<name>@<curdirfile>" for every call, inner walks marked with '>'.
  static std::vector<std::string> visits;
};
std::vector<std::string> FastDir::visits;

void record(const char* prefix, char* name) {
  // This compares addresses, not text: the callback must get the entry's own name buffer, since
  // finish_member empties the entry through it.
  EXPECT_EQ(name, dirfiles[curdirfile].name) << "curdirfile names the entry handed over";
  FastDir::visits.push_back(prefix + std::string(name) + "@" + std::to_string(curdirfile));
}

void visit(char* name) { record("", name); }

void finish_member(char* name) {
  // Recorded first, because the next line wipes the name.
  record(">", name);
  name[0] = '\0';
}

void process_group(char* name) {
  record("", name);
  // The inner walk starts at the first entry again, so it visits the group's own entry too. It
  // moves curdirfile, which the outer walk shares and must have right again for its next call.
  parse_fastdir(finish_member, dirfiles[curdirfile].crc);
}

TEST_F(FastDir, VisitsPendingEntriesOfOneSignature) {
  parse_fastdir(visit, 11);
  EXPECT_EQ(visits, (std::vector<std::string>{"A@0", "C@3"}));
  visits.clear();
  // A signature of 0 selects every entry that still has a name.
  parse_fastdir(visit, 0);
  EXPECT_EQ(visits, (std::vector<std::string>{"A@0", "B@1", "C@3", "D@4"}));
}

TEST_F(FastDir, NestedWalkSkipsEntriesEmptiedMeanwhile) {
  parse_fastdir(process_group, 0);
  // The outer visit to A runs an inner walk over 11, which empties A and C; B does the same for
  // itself and D. The outer walk then finds C and D without names and passes over them.
  EXPECT_EQ(visits, (std::vector<std::string>{"A@0", ">A@0", ">C@3", "B@1", ">B@1", ">D@4"}));
}

}  // namespace
