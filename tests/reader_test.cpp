// The message reader over in-memory packet streams: what it indexes, what it
// drops, how it recovers from damage, and the keys it computes.
#include "app/merge/reader.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "app/base/crc_32.h"
#include "app/base/vorn.h"
#include "app/filter/areasbbs.h"
#include "app/merge/damage.h"
#include "app/output/duplicates.h"
#include "app/output/flush.h"
#include "console/vidkit.h"
#include "platform/video.h"
#include "tests/support/engine.h"
#include "tests/support/inbound.h"
#include "tools/pktwriter.h"

namespace {

using testing_support::numbered;

pkt::message echo(const std::string& area, const std::string& subject = "Hello") {
  pkt::message m;
  m.area = area;
  m.subject = subject;
  return m;
}

std::string bytes_of(const std::vector<pkt::message>& messages) {
  std::string out;
  for (const pkt::message& m : messages) out += pkt::message_bytes(m);
  return out;
}

class Reader : public testing_support::engine_fixture {
 protected:
  void SetUp() override {
    engine_fixture::SetUp();
    outfile = std::tmpfile();
  }

  void TearDown() override {
    if (stream_ != nullptr) std::fclose(stream_);
    std::fclose(outfile);
    outfile = nullptr;
  }

  // A packet of a header and `body`, positioned after the header, as the
  // group stage hands it over; stream offsets are those of a packet file.
  std::FILE* packet(const std::string& body) {
    data_ = pkt::packet_bytes(pkt::header(), {}, false) + body;
    stream_ = fmemopen(data_.data(), data_.size(), "rb");
    std::fseek(stream_, static_cast<long>(pktheadersize), SEEK_SET);
    return stream_;
  }

  std::string stored(uint32_t i) const { return std::string(msgptr[i].buffer, msgptr[i].size); }

  std::string data_;
  std::FILE* stream_ = nullptr;
};

TEST_F(Reader, IndexesEveryMessageOfAWellFormedPacket) {
  pkt::message netmail;
  netmail.subject = "Re: 12: Tossers";
  const std::vector<pkt::message> messages = {netmail, echo("FIDOTEST", "RE: Kernel"),
                                              echo("LINUX", "")};
  std::FILE* f = packet(bytes_of(messages) + std::string(2, '\0'));
  getmessages(f);

  ASSERT_EQ(msgcount, 3u);
  EXPECT_EQ(totalmsgsin, 3);
  const char* next = masterbuf;
  for (uint32_t i = 0; i < 3; i++) {
    EXPECT_EQ(msgptr[i].buffer, next) << "messages lie back to back";
    EXPECT_EQ(stored(i), pkt::message_bytes(messages[i]));
    next += msgptr[i].size;
  }
  EXPECT_STREQ(msgptr[0].area, "");
  EXPECT_EQ(std::string(msgptr[1].area, 9), "FIDOTEST\r");
  EXPECT_STREQ(msgptr[0].subject, " Tossers");
  EXPECT_STREQ(msgptr[1].subject, "Kernel");
  EXPECT_STREQ(msgptr[2].subject, "");
  EXPECT_EQ(vram::row_text(1), "") << "nothing to report";
}

TEST_F(Reader, TakesAMessageWhoseTypeHasAnyHighByte) {
  pkt::message m;
  m.msgtype = 0x7F02;
  getmessages(packet(pkt::message_bytes(m)));
  EXPECT_EQ(msgcount, 1u);
}

TEST_F(Reader, ResynchronisesOverJunkAndShowsTheStretch) {
  const std::string first = pkt::message_bytes(echo("A"));
  const std::string junk = "\x01\x03\xFFzz";
  getmessages(packet(first + junk + pkt::message_bytes(echo("B")) + std::string(2, '\0')));

  ASSERT_EQ(msgcount, 2u);
  EXPECT_EQ(msgptr[1].area[0], 'B');
  const unsigned long from = pktheadersize + first.size();
  EXPECT_EQ(vram::row_text(1), "Resynchronizing (grunged pkt?): from " + std::to_string(from) +
                                   " to " + std::to_string(from + junk.size() - 1));
  EXPECT_EQ(c_ti.cur_y, 2);
  EXPECT_EQ(c_ti.cur_x, 1);
}

TEST_F(Reader, JunkToTheEndEndsThePacketWithoutALineEnd) {
  getmessages(packet(pkt::message_bytes(echo("A")) + std::string(40, 'x')));
  EXPECT_EQ(msgcount, 1u);
  EXPECT_EQ(c_ti.cur_y, 1) << "the last resynchronisation line is left open";
  EXPECT_NE(vram::row_text(1).find("Resynchronizing"), std::string::npos);
}

// What a damaged packet leaves: its damage record, with offsets in the
// packet file, and the screen. `A` and `B` stand for whole messages, and
// offsets are counted from the end of A, which starts after the header.
struct DamageCase {
  const char* name;
  std::string after;   // the bytes after A
  std::string record;  // with @ for the offset of the end of A, @+n past it
  std::string screen;  // the resynchronisation row, "" for none
  uint8_t row;         // the cursor's row afterwards
  uint32_t messages;   // indexed
};

std::string at(const std::string& pattern, unsigned long base) {
  // "@+5" becomes base + 5, "@" base.
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); i++) {
    if (pattern[i] != '@') {
      out += pattern[i];
      continue;
    }
    unsigned long n = 0;
    if (i + 1 < pattern.size() && pattern[i + 1] == '+') {
      std::size_t used = 0;
      n = std::stoul(pattern.substr(i + 2), &used);
      i += 1 + used;
    }
    out += std::to_string(base + n);
  }
  return out;
}

const std::string B = pkt::message_bytes(echo("B"));
const std::string B2 = pkt::message_bytes(echo("B2"));  // another message: a copy of B is dropped
const std::string term(2, '\0');

class Damage : public Reader, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(Damage, IsRecordedOnceWithItsOffsets) {
  const DamageCase& c = GetParam();
  const std::string A = pkt::message_bytes(echo("A"));
  getmessages(packet(A + c.after));
  const unsigned long end_of_a = pktheadersize + A.size();
  EXPECT_EQ(msgcount, c.messages);
  EXPECT_EQ(source_damaged(), !c.record.empty());
  EXPECT_EQ(source_damage(), at(c.record, end_of_a));
  EXPECT_EQ(vram::row_text(1), at(c.screen, end_of_a));
  EXPECT_EQ(c_ti.cur_y, c.row);
  EXPECT_EQ(c_ti.cur_x, 1);
}

const char* const resync = "Resynchronizing (grunged pkt?): from ";

INSTANTIATE_TEST_SUITE_P(
    Reader, Damage,
    ::testing::Values(
        DamageCase{"Clean", B + term, "", "", 1, 2},
        DamageCase{"BytesAfterTheTerminator", term + "abc", "", "", 1, 1},
        DamageCase{"Junk", "\x01\x03\xFFzz" + B + term, "junk at @-@+4",
                   std::string(resync) + "@ to @+4", 2, 2},
        DamageCase{"TwoStretches", "zzzzz" + B + "yyy" + B2 + term,
                   "junk at @-@+4, junk at @+" + std::to_string(5 + B.size()) + "-@+" +
                       std::to_string(7 + B.size()),
                   std::string(resync) + "@ to @+4", 3, 3},
        // The screen shows the last fixed part rejected; the record the
        // whole stretch, to the end of the file.
        DamageCase{"JunkToTheEnd", std::string(40, 'x'), "junk at @-@+39",
                   std::string(resync) + "@ to @+6", 1, 1},
        // The start comes to the front with the shift that meets the end.
        DamageCase{"JunkThenAStartTooNearTheEnd",
                   std::string(40, 'x') + "\x02" + std::string(32, 'a'),
                   "junk at @-@+39, cut message at @+40", std::string(resync) + "@ to @+39", 2, 1},
        // Fewer bytes than a fixed part are not scanned.
        DamageCase{"TooFewBytesToScan",
                   "xxxxx\x02"
                   "abc",
                   "cut message at @", "", 1, 1},
        DamageCase{"CutInItsStrings", B.substr(0, 45), "cut message at @", "", 1, 1},
        DamageCase{"CutInItsFixedPart", B.substr(0, 20), "cut message at @", "", 1, 1},
        DamageCase{"NoTerminator", "", "no terminator at @", "", 1, 1}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

TEST_F(Reader, ManyJunkStretchesMakeABoundedRecord) {
  std::string body;
  for (int i = 0; i < 30; i++) {
    body += "zz";
    body += pkt::message_bytes(echo(numbered("B", i + 10)));
  }
  getmessages(packet(body + term));
  EXPECT_EQ(msgcount, 30u);
  const std::string record = source_damage();
  EXPECT_LT(record.size(), damagetextsize);
  const std::size_t listed =
      static_cast<std::size_t>(std::count(record.begin(), record.end(), '-'));
  const std::size_t more = record.rfind(", and ");
  ASSERT_NE(more, std::string::npos) << record;
  EXPECT_EQ(listed + std::stoul(record.substr(more + 6)), 30u) << record;
  EXPECT_EQ(record.substr(record.size() - 5), " more");
}

TEST_F(Reader, EachPacketStartsAFreshRecord) {
  getmessages(packet("zz" + B + term));
  EXPECT_TRUE(source_damaged());
  std::fclose(stream_);
  getmessages(packet(B + term));
  stream_ = nullptr;
  EXPECT_FALSE(source_damaged());
  EXPECT_STREQ(source_damage(), "");
}

// A stream that delivers the bytes of `data` up to `failat`, then fails.
struct failing {
  std::string data;
  std::size_t failat;
  std::size_t pos = 0;
};

std::FILE* failing_stream(failing& f) {
  cookie_io_functions_t io{};
  io.read = [](void* cookie, char* buf, std::size_t size) -> ssize_t {
    failing& f = *static_cast<failing*>(cookie);
    if (f.pos >= f.failat) {
      errno = EIO;
      return -1;
    }
    const std::size_t n = std::min(size, f.failat - f.pos);
    std::memcpy(buf, f.data.data() + f.pos, n);
    f.pos += n;
    return static_cast<ssize_t>(n);
  };
  io.seek = [](void* cookie, off64_t* offset, int whence) -> int {
    failing& f = *static_cast<failing*>(cookie);
    if (whence == SEEK_SET) f.pos = static_cast<std::size_t>(*offset);
    if (whence == SEEK_CUR) f.pos += static_cast<std::size_t>(*offset);
    *offset = static_cast<off64_t>(f.pos);
    return 0;
  };
  std::FILE* file = fopencookie(&f, "rb", io);
  std::fseek(file, static_cast<long>(pktheadersize), SEEK_SET);
  return file;
}

TEST_F(Reader, ReadErrorIsRecordedAtItsOffsetAndNothingElse) {
  const std::string A = pkt::message_bytes(echo("A"));
  // In a message's fixed part, in its strings, and in its strings after junk.
  const std::pair<std::string, std::size_t> cases[] = {{"", 10}, {"", 40}, {"zzzzz", 40}};
  for (const auto& [junk, into] : cases) {
    {
      SCOPED_TRACE(into);
      SCOPED_TRACE(junk);
      msgcount = 0;
      forget_digests();  // each case a group of its own
      failing f{pkt::packet_bytes(pkt::header(), {}, false) + A + junk + B + term,
                pktheadersize + A.size() + junk.size() + into};
      std::FILE* file = failing_stream(f);
      getmessages(file);
      EXPECT_TRUE(std::ferror(file));
      EXPECT_EQ(msgcount, 1u);
      const std::string expected =
          (junk.empty() ? std::string()
                        : "junk at " + std::to_string(pktheadersize + A.size()) + "-" +
                              std::to_string(pktheadersize + A.size() + 4) + ", ") +
          "read error at " + std::to_string(f.failat);
      EXPECT_EQ(source_damage(), expected);
      std::fclose(file);
    }
  }
}

TEST_F(Reader, ShortFixedPartEndsThePacket) {
  std::FILE* f =
      packet(pkt::message_bytes(echo("A")) + pkt::message_bytes(echo("B")).substr(0, 20));
  getmessages(f);
  EXPECT_EQ(msgcount, 1u);
  EXPECT_EQ(totalmsgsin, 1);
  EXPECT_TRUE(std::feof(f));
}

TEST_F(Reader, DropsATruncatedLastMessage) {
  const std::string second = pkt::message_bytes(echo("B"));
  // Cut inside each of the four strings in turn.
  for (std::size_t cut : {36ul, 40ul, 50ul, second.size() - 1}) {
    SCOPED_TRACE(cut);
    msgcount = 0;
    totalmsgsin = 0;
    forget_digests();  // a group of its own: "A" is no copy
    std::FILE* f = packet(pkt::message_bytes(echo("A")) + second.substr(0, cut));
    getmessages(f);
    EXPECT_EQ(msgcount, 1u);
    EXPECT_TRUE(std::feof(f));
    std::fclose(stream_);
    stream_ = nullptr;
  }
}

TEST_F(Reader, ReadErrorEndsThePacket) {
  // A stream open only for writing fails every read with an error, never
  // with the end of the file.
  std::FILE* f = std::tmpfile();
  std::FILE* writeonly = fdopen(dup(fileno(f)), "wb");
  std::fclose(f);
  getmessages(writeonly);
  EXPECT_TRUE(std::ferror(writeonly));
  EXPECT_EQ(msgcount, 0u);
  std::fclose(writeonly);
}

bool has_row(const std::string& text) {
  for (uint8_t row = 1; row <= 25; row++) {
    if (vram::row_text(row) == text) return true;
  }
  return false;
}

bool console_shows_failure() {
  for (uint8_t row = 1; row <= 25; row++) {
    if (vram::row_text(row).rfind("* ", 0) == 0) return true;
  }
  return false;
}

// A long message in a small buffer: the filler leaves `room` bytes to the
// end of the block (usable 0x1000 plus the margin).
struct LongCase {
  long size;       // of the long message
  int firstflush;  // messages of the first flush: 1 when the filler goes before
                   // the long message is stored, 2 when both go together
  bool merged;     // the long message reaches the output
};

class LongMessages : public Reader, public ::testing::WithParamInterface<LongCase> {};

constexpr long smallusable = 0x1000;
constexpr long fillersize = smallusable - 100;
constexpr long roomleft = smallusable + maxmsgsize - fillersize;

TEST_P(LongMessages, AreStoredWholeAcrossAFlushUnlessLargerThanTheBlock) {
  // The long message starts late in the buffer, so a copy that ran past the
  // block would be caught by the address sanitizer. A netmail message of the
  // library's defaults takes 51 bytes besides its body.
  const LongCase& c = GetParam();
  use_buffer(smallusable, 100);
  pkt::message filler;
  filler.body = std::string(fillersize - 51, 'f');
  pkt::message big;
  big.body = std::string(static_cast<std::size_t>(c.size) - 51, 'b');
  big.body[0] = '<';
  big.body[big.body.size() - 1] = '>';
  const std::string bigbytes = pkt::message_bytes(big);
  ASSERT_EQ(bigbytes.size(), static_cast<std::size_t>(c.size));
  const std::string tail = pkt::message_bytes(echo("C"));
  std::FILE* f = packet(pkt::message_bytes(filler) + bigbytes + tail + std::string(2, '\0'));
  getmessages(f);

  std::string written(static_cast<std::size_t>(std::ftell(outfile)), '\0');
  std::rewind(outfile);
  ASSERT_EQ(std::fread(written.data(), 1, written.size(), outfile), written.size());
  std::string held;
  for (uint32_t i = 0; i < msgcount; i++) held += stored(i);
  EXPECT_EQ(written + held,
            pkt::message_bytes(filler) + (c.merged ? bigbytes : std::string()) + tail);
  EXPECT_EQ(totalmsgsin, 3) << "each message counted once";
  EXPECT_TRUE(has_row(std::to_string(c.firstflush) +
                      " msgs: Sorting.. Writing.. Killing completed sources... Continuing."));
  if (c.merged) {
    EXPECT_FALSE(console_shows_failure());
    EXPECT_FALSE(source_damaged());
  } else {
    const long at = static_cast<long>(pktheadersize) + fillersize;
    EXPECT_TRUE(has_row("* Message of " + std::to_string(c.size) + " bytes at offset " +
                        std::to_string(at) + " is larger than the buffer: not merged"));
    EXPECT_STREQ(
        source_damage(),
        ("message of " + std::to_string(c.size) + " bytes at " + std::to_string(at)).c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reader, LongMessages,
    ::testing::Values(LongCase{maxmsgsize, 2, true},                // the old limit
                      LongCase{roomleft, 2, true},                  // to the block's last byte
                      LongCase{roomleft + 1, 1, true},              // moved to the empty buffer
                      LongCase{smallusable + maxmsgsize, 1, true},  // fills the empty buffer
                      LongCase{smallusable + maxmsgsize + 1, 1, false}));

TEST_F(Reader, FilterDropsUnlistedEchomailButCountsIt) {
  set_area_list({"FIDOTEST"});
  // Not echomail to the reader: "AREA:" in another case or not at the start.
  pkt::message mixedcase;
  mixedcase.text = "Area:BADAREA\rtext";
  pkt::message indented;
  indented.text = " AREA:BADAREA\rtext";
  pkt::message blank;
  blank.text = "AREA: FIDOTEST\rtext";
  const std::vector<pkt::message> messages = {echo("BADAREA"), echo("FIDOTEST"), echo("fidotest"),
                                              pkt::message{},  mixedcase,        indented,
                                              blank,           echo("BADAREA")};
  getmessages(packet(bytes_of(messages) + std::string(2, '\0')));

  EXPECT_EQ(totalmsgsin, 8);
  ASSERT_EQ(msgcount, 6u);
  EXPECT_EQ(msgptr[0].buffer, masterbuf) << "the dropped message's place is taken";
  EXPECT_EQ(stored(0), pkt::message_bytes(messages[1]));
  EXPECT_EQ(stored(1), pkt::message_bytes(messages[2]));
  for (uint32_t netmail : {2u, 3u, 4u}) EXPECT_STREQ(msgptr[netmail].area, "");
  EXPECT_EQ(std::string(msgptr[5].area, 10), " FIDOTEST\r")
      << "the filter looks the tag up without the blank; the sort sees it as it stands";
}

TEST_F(Reader, LooksUpOnlyTheFirst511CharactersOfAnAreaTag) {
  const std::string tag(600, 'A');
  for (const std::size_t listed : {std::size_t{511}, std::size_t{600}}) {
    SCOPED_TRACE(listed);
    set_area_list({tag.substr(0, listed)});
    msgcount = 0;
    getmessages(packet(pkt::message_bytes(echo(tag)) + std::string(2, '\0')));
    EXPECT_EQ(msgcount, listed == 511 ? 1u : 0u);
    std::fclose(stream_);
    stream_ = nullptr;
  }
}

TEST_F(Reader, FlushesWhenTheIndexIsFull) {
  use_buffer(0x10000, 2);
  std::FILE* f = packet(bytes_of({echo("C"), echo("B"), echo("A")}) + std::string(2, '\0'));
  getmessages(f);
  EXPECT_EQ(totalmsgs, 2) << "a flush came between the second and the third message";
  ASSERT_EQ(msgcount, 1u);
  EXPECT_EQ(msgptr[0].buffer, masterbuf);
  EXPECT_EQ(msgptr[0].area[0], 'A');
}

struct SubjectCase {
  const char* subject;
  const char* compared;
};

class Subjects : public Reader, public ::testing::WithParamInterface<SubjectCase> {};

TEST_P(Subjects, SkipsOneReplyPrefixThenOneNumberPrefix) {
  pkt::message m;
  m.subject = GetParam().subject;
  getmessages(packet(pkt::message_bytes(m)));
  ASSERT_EQ(msgcount, 1u);
  EXPECT_STREQ(msgptr[0].subject, GetParam().compared);
}

INSTANTIATE_TEST_SUITE_P(
    Reader, Subjects,
    ::testing::Values(SubjectCase{"Re: Hello", "Hello"}, SubjectCase{"RE: Hello", "Hello"},
                      SubjectCase{"rE: hello", "hello"}, SubjectCase{"Re: Re: Hi", "Re: Hi"},
                      SubjectCase{"Re: 12: Tossers", " Tossers"},
                      SubjectCase{"12: Re: Tossers", " Re: Tossers"},
                      SubjectCase{"12:Tossers", "Tossers"}, SubjectCase{"1: x", "1: x"},
                      SubjectCase{"123: x", "123: x"}, SubjectCase{"Re:Hello", "Re:Hello"},
                      SubjectCase{"Re: ", ""}, SubjectCase{"", ""},
                      SubjectCase{"\xB2\xB3: x", "\xB2\xB3: x"}));

struct DateCase {
  const char* text;
  int mday, mon, year, hour, min, sec;
};

class Dates : public ::testing::TestWithParam<DateCase> {};

TEST_P(Dates, DecodeToTheirCalendarDate) {
  const DateCase& c = GetParam();
  std::tm expected{};
  expected.tm_mday = c.mday;
  expected.tm_mon = c.mon;
  expected.tm_year = c.year;
  expected.tm_hour = c.hour;
  expected.tm_min = c.min;
  expected.tm_sec = c.sec;
  expected.tm_isdst = -1;
  char field[20] = {};
  std::strncpy(field, c.text, sizeof field - 1);
  // The key reads the fields as a UTC time, whatever the machine's zone.
  EXPECT_EQ(datekey(field), static_cast<uint32_t>(::timegm(&expected)));
}

INSTANTIATE_TEST_SUITE_P(Reader, Dates,
                         ::testing::Values(DateCase{"01 Jan 86  02:34:56", 1, 0, 86, 2, 34, 56},
                                           DateCase{"00 Mar 24  00:00:00", 0, 2, 124, 0, 0, 0},
                                           DateCase{"40 Jan 86  00:00:00", 40, 0, 86, 0, 0, 0},
                                           DateCase{"31 Dec 79  25:61:99", 31, 11, 179, 25, 61, 99},
                                           DateCase{"01 Jan 80  -1:-1:-1", 1, 0, 80, -1, -1, -1},
                                           DateCase{"99999 Jan 99 99999", 99999, 0, 99, 99999, 0,
                                                    0},
                                           DateCase{"Fri 32 Dec 99 24:00", 32, 11, 99, 24, 0, 0},
                                           DateCase{"31 Dec 99  23:59:59", 31, 11, 99, 23, 59, 59},
                                           DateCase{"29 Feb 24  12:00:00", 29, 1, 124, 12, 0, 0},
                                           DateCase{"15 Mar 79  00:00:01", 15, 2, 179, 0, 0, 1},
                                           DateCase{"01 Jan 2005  00:00:00", 1, 0, 105, 0, 0, 0},
                                           DateCase{"01 JAN 86  02:34:56", 1, 0, 86, 2, 34, 56},
                                           DateCase{"07 Foo 86  02:34:56", 7, 0, 86, 2, 34, 56},
                                           DateCase{"Mon  1 Jan 86 02:34", 1, 0, 86, 2, 34, 0},
                                           DateCase{"Tue 15 Mar 05 23:59", 15, 2, 105, 23, 59, 0},
                                           DateCase{"Sun 30 Nov 26 07:08", 30, 10, 126, 7, 8, 0}));

TEST(DateKey, WeekdayFormSortsAmongTheUsualForm) {
  char weekday[20] = "Wed  2 Jan 86 12:00";
  char before[20] = "02 Jan 86  11:59:59";
  char after[20] = "02 Jan 86  12:00:01";
  EXPECT_LT(datekey(before), datekey(weekday));
  EXPECT_LT(datekey(weekday), datekey(after));
}

TEST(DateKey, FieldWithoutNulRunsOnIntoTheNextString) {
  // 20 bytes of DateTime with no NUL, then the to-user name: at most 48
  // characters are looked at, and the key is that of the tokens found.
  const std::string raw = std::string("01 Jan 86  02:34:56X") +
                          "Alice Bob Carol Dave Erin Frank Gus" + std::string(1, '\0');
  std::tm expected{};
  expected.tm_mday = 1;
  expected.tm_year = 86;
  expected.tm_hour = 2;
  expected.tm_min = 34;
  expected.tm_sec = 56;
  expected.tm_isdst = -1;
  EXPECT_EQ(datekey(raw.c_str()), static_cast<uint32_t>(::timegm(&expected)));
}

TEST(Strcrlfcpy, StopsAtEveryLineEnd) {
  for (const char* text : {"TAG", "TAG\rrest", "TAG\nrest", "TAG\x01rest", "TAG\0rest"}) {
    char dest[16];
    std::memset(dest, 'x', sizeof dest);
    strcrlfcpy(dest, text);
    EXPECT_STREQ(dest, "TAG");
  }
  char small[4];
  strcrlfncpy(small, "ABCDEFG\r", sizeof small);
  EXPECT_STREQ(small, "ABC");
}

}  // namespace
