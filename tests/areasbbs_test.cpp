// The AREAS.BBS filter list, read from real files in a temporary directory.
#include "app/filter/areasbbs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app/base/crc_32.h"
#include "app/base/simulate.h"
#include "app/base/vorn.h"
#include "console/vidkit.h"
#include "platform/dosmem.h"
#include "platform/screen.h"
#include "platform/video.h"
#include "tests/support/engine.h"
#include "tools/pktwriter.h"

namespace {

namespace fs = std::filesystem;

using testing_support::start_console;

class AreasBbs : public ::testing::Test {
 protected:
  void SetUp() override {
    start_console();
    reset();
  }

  // A fresh list and a fresh conventional memory, as at program start.
  void reset() {
    areas = nullptr;
    totalareas = 0;
    dpmi::configure();
    sim_inityet = 0;
  }

  void write_areas(const std::string& text) { ASSERT_TRUE(pkt::write_file("AREAS.BBS", text)); }

  // "title" + `count` tag lines "P TAG<n> 1:1/<n>".
  static std::string numbered_tags(int count) {
    std::string text = "Title\r\n";
    for (int i = 0; i < count; i++) {
      text += "C:\\MAIL\\" + std::to_string(i) + " TAG" + std::to_string(i) + " 1:1/" +
              std::to_string(i) + "\r\n";
    }
    return text;
  }

  testing_support::working_dir dir_;
};

TEST_F(AreasBbs, WorkedExampleLetsAllThreeAreasPass) {
  write_areas(
      "Vorn areas\r\n"
      "; path tag nodes\r\n"
      "C:\\MAIL\\TECH TECHTALK 1:100/1\r\n"
      "C:\\MAIL\\LOCAL LOCALCHAT\r\n"
      "\r\n"
      "C:\\MAIL\\NEWS netnews 1:100/2\r\n");
  readareasbbs();

  EXPECT_EQ(totalareas, 3u);
  EXPECT_EQ(vram::row_text(1), "\xFE Reading AREAS.BBS to pre-filter packets.");
  EXPECT_EQ(vram::row_text(2), "\xFA Total fidonet areas: 3");

  struct lookup {
    const char* tag;  // as it stands after "AREA:" in a message
    bool listed;
  };
  for (const lookup& l :
       {lookup{"TECHTALK\r", true}, lookup{"techtalk", true},
        lookup{"  LocalChat\r\x01PID: x", true}, lookup{"LOCALCHAT\n", true},
        lookup{"NETNEWS", true}, lookup{"\tnetnews \r", true}, lookup{"OTHER\r", false},
        lookup{"TECHTALK2", false}, lookup{"TECH TALK", false}, lookup{"\r", false}}) {
    EXPECT_EQ(area_listed(l.tag), l.listed) << '"' << l.tag << '"';
  }
}

struct filecase {
  const char* what;
  std::string text;
  uint32_t count;  // tags stored; the tag "TAG" is listed when not 0
};

TEST_F(AreasBbs, ReadsTagsLineByLine) {
  const filecase cases[] = {
      {"title line only", "P TAG\r\n", 0},
      {"comment at column 1", "t\r\n;P TAG\r\n", 0},
      {"semicolon after a blank", "t\r\n ;P TAG\r\n", 1},
      {"tabs separate", "t\r\nP\tTAG\tnode\r\n", 1},
      {"blanks around tokens", "t\r\n   P  \t TAG   x\r\n", 1},
      {"last line without end", "t\r\nP TAG", 1},
      {"one token", "t\r\nTAG\r\n\r\n", 0},
      {"listed twice", "t\r\nP TAG\r\nQ tag\r\n", 2},
      {"long line read in pieces", "t\r\n" + std::string(2047, 'x') + "P TAG\r\n", 1},
  };
  for (const filecase& c : cases) {
    reset();
    write_areas(c.text);
    readareasbbs();
    EXPECT_EQ(totalareas, c.count) << c.what;
    if (c.count != 0) {
      EXPECT_TRUE(area_listed("TAG")) << c.what;
      EXPECT_FALSE(area_listed("OTHER")) << c.what;
    }
  }
}

TEST_F(AreasBbs, EveryListReadIsTheOneLookedUp) {
  // The same block and the same count for two lists in turn: the second
  // one's tags pass, the first one's do not.
  for (const char* tags : {"ALPHA BRAVO CHARLIE", "DELTA ECHO FOXTROT"}) {
    reset();
    std::string text = "Title\r\n";
    std::string tag;
    for (const char* p = tags;; p++) {
      if (*p == ' ' || *p == '\0') {
        text += "P " + tag + "\r\n";
        tag.clear();
        if (*p == '\0') break;
      } else {
        tag += *p;
      }
    }
    write_areas(text);
    readareasbbs();
    ASSERT_EQ(totalareas, 3u);
  }
  for (const char* listed : {"DELTA", "echo", "FOXTROT"}) EXPECT_TRUE(area_listed(listed));
  for (const char* gone : {"ALPHA", "BRAVO", "CHARLIE"}) EXPECT_FALSE(area_listed(gone));
  // A list given by the caller, in no order, is looked up all the same.
  set_area_list({"ZULU", "alpha", "MIKE"});
  ASSERT_EQ(totalareas, 3u);
  for (const char* listed : {"zulu", "ALPHA", "Mike"}) EXPECT_TRUE(area_listed(listed));
  EXPECT_FALSE(area_listed("DELTA"));
  areas = nullptr;
  totalareas = 0;
}

// CRC-32 is linear: four bytes chosen at the end give a tag any value. A
// tag made to share a listed tag's value, and one that does by its own
// letters, are not listed; a listed tag still is whatever other tag shares
// its value.
TEST_F(AreasBbs, ATagIsListedOnlyByItsBytes) {
  ASSERT_EQ(crc_str("EVIL.316.R+}Q"), crc_str("LINUX"));
  write_areas("Title\r\nP LINUX 1:1/1\r\nQ EVIL.316.R+}Q2 1:1/2\r\n");
  readareasbbs();
  ASSERT_EQ(totalareas, 2u);
  EXPECT_TRUE(area_listed("LINUX\r"));
  EXPECT_TRUE(area_listed("linux"));
  EXPECT_FALSE(area_listed("EVIL.316.R+}Q\r"));
  EXPECT_FALSE(area_listed("evil.316.r+}q"));
  // Both tags of one value listed: each passes, and only they.
  set_area_list({"EVIL.316.R+}Q", "LINUX", "OTHER"});
  EXPECT_TRUE(area_listed("EVIL.316.R+}Q"));
  EXPECT_TRUE(area_listed("LINUX"));
  EXPECT_FALSE(area_listed("LINUX2"));
}

TEST_F(AreasBbs, HoldsExactlyTenThousandTags) {
  write_areas(numbered_tags(10000) + "; comment\r\nlonely\r\n");
  readareasbbs();
  EXPECT_EQ(totalareas, 10000u);
  EXPECT_EQ(vram::row_text(2), "\xFA Total fidonet areas: 10000");
  EXPECT_TRUE(area_listed("TAG0"));
  EXPECT_TRUE(area_listed("tag9999"));
  EXPECT_FALSE(area_listed("TAG10000"));
}

TEST_F(AreasBbs, TagBeyondTenThousandEndsRun) {
  write_areas(numbered_tags(10001));
  EXPECT_EXIT(
      {
        start_console(
            [](std::string_view bytes) { std::fwrite(bytes.data(), 1, bytes.size(), stderr); });
        readareasbbs();
      },
      ::testing::ExitedWithCode(254), "\\* Maximum AREAS.BBS limit is 10000 areas.  Aborting.");
}

TEST_F(AreasBbs, EmptyFileTurnsFilterOff) {
  write_areas("");
  readareasbbs();
  EXPECT_EQ(totalareas, 0u);
  EXPECT_EQ(areas, nullptr);
  EXPECT_EQ(vram::row_text(1), "\xFE Reading AREAS.BBS to pre-filter packets.");
  EXPECT_EQ(vram::row_text(2), "\xFA Total fidonet areas: 0");
  EXPECT_TRUE(area_listed("ANYTHING"));
}

TEST_F(AreasBbs, MissingFileTurnsFilterOff) {
  readareasbbs();
  EXPECT_EQ(totalareas, 0u);
  EXPECT_EQ(vram::row_text(1), "\xFE No AREAS.BBS found, message filter OFF");
  EXPECT_EQ(vram::row_text(2), "");
  EXPECT_TRUE(area_listed("ANYTHING"));
}

TEST_F(AreasBbs, ReadErrorStopsReadingAndTurnsFilterOff) {
  // A regular file whose every read fails: our own memory from address 0.
  fs::create_symlink("/proc/self/mem", "AREAS.BBS");
  readareasbbs();
  EXPECT_EQ(totalareas, 0u);
  EXPECT_EQ(areas, nullptr);
  EXPECT_EQ(vram::row_text(1), "\xFE Reading AREAS.BBS to pre-filter packets.");
  EXPECT_EQ(vram::row_text(2), "* Error reading AREAS.BBS, message filter OFF");
  EXPECT_TRUE(area_listed("ANYTHING"));
}

}  // namespace
