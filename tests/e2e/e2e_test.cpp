// End to end: the built program run as a sysop runs it, in a directory of
// real packet files, and the packets it leaves behind read back. The crash
// tests run the same program built with crash marks that kill it on cue.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tools/pktwriter.h"

namespace {

namespace fs = std::filesystem;
using testing_support::temp_dir;

struct result {
  int exit_code = -1;
  int signal = 0;
  std::string output;  // the transcript
};

// Runs `program` in `dir` with its output captured outside the directory,
// so that the directory holds nothing but the packets. `fsize` > 0 limits
// the size of every file it writes, as a full disk would, with SIGXFSZ
// ignored so that the writes fail instead. When the program stops itself
// (VORN_STOPPOINT), `on_stop` runs and the program is continued.
result run(const std::string& dir, const std::string& program = VORN_BINARY,
           const std::vector<std::string>& env = {}, rlim_t fsize = 0,
           const std::function<void()>& on_stop = {}) {
  const std::string capture = dir + ".transcript";
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || chdir(dir.c_str()) != 0) _exit(127);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    if (fsize > 0) {
      const rlimit limit{fsize, fsize};
      setrlimit(RLIMIT_FSIZE, &limit);
      signal(SIGXFSZ, SIG_IGN);
    }
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  result r;
  int status = 0;
  while (waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status)) {
    if (on_stop) on_stop();
    kill(pid, SIGCONT);
  }
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  std::ifstream in(capture, std::ios::binary);
  r.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  fs::remove(capture);
  return r;
}

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// File names in the order the directory lists them, which is the order of
// the program's table.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  closedir(d);
  return names;
}

std::map<std::string, std::string> files(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const std::string& name : listing(dir)) out[name] = contents(fs::path(dir) / name);
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string base(const std::string& name) { return name.substr(0, name.find('.')); }

bool is_packet_name(const std::string& name) {
  return name.size() > 4 && upper(name.substr(name.size() - 4)) == ".PKT";
}

std::vector<std::string> messages_of(const pkt::parsed_packet& p) {
  std::vector<std::string> out;
  for (const pkt::parsed& m : p.messages) out.push_back(m.bytes);
  return out;
}

// Every message in the directory's packets, with how often each occurs.
std::map<std::string, int> messages_in_packets(const std::string& dir) {
  std::map<std::string, int> out;
  for (const auto& [name, bytes] : files(dir)) {
    if (!is_packet_name(name)) continue;
    const auto p = pkt::parse_packet(bytes);
    EXPECT_TRUE(p && p->terminated) << name << " is not a whole packet";
    if (!p) continue;
    for (const std::string& m : messages_of(*p)) out[m]++;
  }
  return out;
}

// The whole messages at the front of a packet file that may be cut short.
std::vector<std::string> messages_readable(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t pos = pktheadersize;
  while (pos + pktmsgfixedsize <= bytes.size() && bytes[pos] == 2) {
    std::size_t end = pos + pktmsgfixedsize;
    for (int nul = 0; nul < 4 && end != std::string::npos; nul++) {
      end = bytes.find('\0', end);
      if (end != std::string::npos) end++;
    }
    if (end == std::string::npos) break;
    out.push_back(bytes.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

pkt::message echo(const std::string& area, const std::string& subject,
                  const std::string& date = "01 Jan 86  02:34:56") {
  pkt::message m;
  m.area = area;
  m.subject = subject;
  m.date = date;
  return m;
}

std::vector<std::string> bytes_of(const std::vector<pkt::message>& messages) {
  std::vector<std::string> out;
  for (const pkt::message& m : messages) out.push_back(pkt::message_bytes(m));
  return out;
}

// `count` echomail messages of one size, subjects numbered from `first`.
std::vector<pkt::message> numbered(int first, int count) {
  std::vector<pkt::message> out;
  for (int i = first; i < first + count; i++) {
    char subject[16];
    std::snprintf(subject, sizeof subject, "S%06d", i);
    out.push_back(echo("FIDOTEST", subject));
  }
  return out;
}

pktheadertype header_with_password(const char* password) {
  pktheadertype h = pkt::header();
  std::memcpy(h.password, password, std::min<std::size_t>(std::strlen(password), 8));
  return h;
}

bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

TEST(Vorn, MergesOnePacketAloneIntoASortedPacketOfItsName) {
  temp_dir dir;
  const pktheadertype h = pkt::header();
  const std::vector<pkt::message> in = {echo("FIDOTEST", "b"), echo("FIDOTEST", "a"),
                                        echo("FIDOTEST", "c")};
  ASSERT_TRUE(pkt::write_packet(dir.file("0000B001.PKT"), h, in));
  const result r = run(dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.output;

  const auto after = files(dir.path());
  ASSERT_EQ(after.size(), 1u) << r.output;
  EXPECT_EQ(after.begin()->first, "0000b001.pkt");
  const auto p = pkt::parse_packet(after.begin()->second);
  ASSERT_TRUE(p && p->terminated);
  EXPECT_EQ(std::memcmp(&p->header, &h, sizeof h), 0);
  EXPECT_EQ(messages_of(*p), bytes_of({in[1], in[0], in[2]}));

  EXPECT_TRUE(has(r.output, "Processing 0000B001.PKT.. from 100/1 to 200/2\n")) << r.output;
  EXPECT_TRUE(has(r.output, "Reading 0000B001.PKT\n"));
  EXPECT_TRUE(
      has(r.output, "3 msgs: Sorting.. Writing.. Killing completed sources... Continuing.\n"));
  EXPECT_TRUE(has(r.output, "\u00B7 messages: 3 in, 3 out.\n"));
  EXPECT_TRUE(has(r.output, "Renaming .NEW files to PKT files\n"));
  EXPECT_TRUE(has(r.output, "\u25A0 messages: 3 in, 3 out.\n"));
}

TEST(Vorn, ThreePacketsOfTwoHeadersMakeTwoGroups) {
  temp_dir dir;
  for (const char* name : {"0000000x.pkt", "0000000y.pkt", "0000000z.pkt"}) {
    ASSERT_TRUE(pkt::write_file(dir.file(name), "placeholder"));
  }
  // X and Z in table order share a header, Y between them has another.
  const std::vector<std::string> order = listing(dir.path());
  ASSERT_EQ(order.size(), 3u);
  const pktheadertype h1 = header_with_password("ONE");
  const pktheadertype h2 = header_with_password("TWO");
  const std::vector<pkt::message> x = {echo("A", "x1"), echo("C", "x2")};
  const std::vector<pkt::message> y = {echo("A", "y1")};
  const std::vector<pkt::message> z = {echo("B", "z1")};
  ASSERT_TRUE(pkt::write_packet(dir.file(order[0]), h1, x));
  ASSERT_TRUE(pkt::write_packet(dir.file(order[1]), h2, y));
  ASSERT_TRUE(pkt::write_packet(dir.file(order[2]), h1, z));

  const result r = run(dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const auto after = files(dir.path());
  ASSERT_EQ(after.size(), 2u) << r.output;
  const auto first = pkt::parse_packet(after.at(order[0]));
  const auto second = pkt::parse_packet(after.at(order[1]));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(messages_of(*first), bytes_of({x[0], z[0], x[1]}));
  EXPECT_EQ(messages_of(*second), bytes_of(y));
  EXPECT_EQ(std::memcmp(&second->header, &h2, sizeof h2), 0);
}

TEST(Vorn, PacketsDifferingOnlyInDateMergeUnderTheFirstHeader) {
  temp_dir dir;
  for (const char* name : {"00000001.pkt", "00000002.pkt"}) {
    ASSERT_TRUE(pkt::write_file(dir.file(name), "placeholder"));
  }
  const std::vector<std::string> order = listing(dir.path());
  pktheadertype first = pkt::header();
  pktheadertype second = pkt::header();
  second.year = 2027;
  second.day = 17;
  second.hour = 23;
  second.second = 59;
  second.baud = 2400;
  ASSERT_TRUE(pkt::write_packet(dir.file(order[0]), first, {echo("A", "2")}));
  ASSERT_TRUE(pkt::write_packet(dir.file(order[1]), second, {echo("A", "1")}));

  const result r = run(dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const auto after = files(dir.path());
  ASSERT_EQ(after.size(), 1u) << r.output;
  const auto p = pkt::parse_packet(after.at(order[0]));
  ASSERT_TRUE(p);
  EXPECT_EQ(std::memcmp(&p->header, &first, sizeof first), 0);
  EXPECT_EQ(messages_of(*p), bytes_of({echo("A", "1"), echo("A", "2")}));
}

TEST(Vorn, GroupWhoseFirstPacketIsHeldStartsUnderItsNextMember) {
  temp_dir dir;
  for (const char* name : {"00000001.pkt", "00000002.pkt", "00000003.pkt"}) {
    ASSERT_TRUE(pkt::write_file(dir.file(name), "placeholder"));
  }
  const std::vector<std::string> order = listing(dir.path());
  for (std::size_t i = 0; i < order.size(); i++) {
    ASSERT_TRUE(
        pkt::write_packet(dir.file(order[i]), pkt::header(), {echo("A", "m" + std::to_string(i))}));
  }
  const std::string held = contents(dir.file(order[0]));
  // Once the scan is done another program (a mailer still writing it, say)
  // takes hold of the first packet.
  int fd = -1;
  const result r = run(dir.path(), VORN_CRASHTEST_BINARY, {"VORN_STOPPOINT=groups:1"}, 0, [&] {
    fd = open(dir.file(order[0]).c_str(), O_RDONLY);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
  });
  ASSERT_NE(fd, -1) << "the run never stopped after the scan";
  close(fd);

  EXPECT_EQ(r.exit_code, 0) << r.output;
  const std::string first = upper(order[0]);
  const std::string second = upper(order[1]);
  EXPECT_TRUE(has(r.output, "Processing " + first + ".. Could not open.\n")) << r.output;
  EXPECT_TRUE(has(r.output, "Processing " + second + ".. from")) << r.output;
  EXPECT_TRUE(has(r.output, "Can not open " + base(first) + "\n")) << r.output;

  const auto after = files(dir.path());
  ASSERT_EQ(after.size(), 2u) << r.output;
  EXPECT_EQ(after.at(order[0]), held);
  const auto p = pkt::parse_packet(after.at(order[1]));
  ASSERT_TRUE(p);
  EXPECT_EQ(messages_of(*p), bytes_of({echo("A", "m1"), echo("A", "m2")}));
}

TEST(Vorn, GroupWithEveryMessageFilteredLeavesAnEmptyNewPacket) {
  temp_dir dir;
  ASSERT_TRUE(pkt::write_file(dir.file("areas.bbs"), "My areas\r\n/fido/test FIDOTEST\r\n"));
  ASSERT_TRUE(pkt::write_packet(dir.file("00000001.pkt"), pkt::header(),
                                {echo("BADAREA", "1"), echo("OTHER", "2")}));
  const result r = run(dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.output;

  const auto after = files(dir.path());
  ASSERT_EQ(after.size(), 2u) << r.output;
  EXPECT_EQ(after.at("00000001.new"), pkt::packet_bytes(pkt::header(), {}));
  EXPECT_TRUE(has(r.output, "Nothing in buffer.. Killing completed sources... Continuing.\n"))
      << r.output;
  EXPECT_TRUE(has(r.output, "\u00B7 messages: 2 in, 0 out.\n"));
}

TEST(Vorn, WritesNetmailFirstThenAreasSubjectsAndDates) {
  temp_dir dir;
  pkt::message netmail;
  netmail.subject = "zzz";
  const std::vector<pkt::message> in = {
      echo("lower", "a"), echo("FIDO", "Re: Apple", "02 Jan 86  00:00:00"),
      echo("FIDO", "apple", "01 Jan 86  00:00:00"), netmail, echo("FIDO", "12:Banana")};
  ASSERT_TRUE(pkt::write_packet(dir.file("00000001.pkt"), pkt::header(), in));
  const result r = run(dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const auto p = pkt::read_packet(dir.file("00000001.pkt"));
  ASSERT_TRUE(p);
  EXPECT_EQ(messages_of(*p), bytes_of({in[3], in[2], in[1], in[4], in[0]}));
}

TEST(Vorn, GroupLargerThanTheIndexIsWrittenAsSortedRuns) {
  temp_dir dir;
  std::vector<pkt::message> in = numbered(0, 4000);
  std::shuffle(in.begin(), in.end(), std::mt19937(7));
  ASSERT_TRUE(pkt::write_packet(dir.file("00000001.pkt"), pkt::header(), in));
  const result r = run(dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.output;
  ASSERT_TRUE(has(r.output, "3250 msgs: ")) << r.output;
  ASSERT_TRUE(has(r.output, "750 msgs: "));

  const auto p = pkt::read_packet(dir.file("00000001.pkt"));
  ASSERT_TRUE(p && p->terminated);
  auto expected_first = bytes_of({in.begin(), in.begin() + 3250});
  auto expected_rest = bytes_of({in.begin() + 3250, in.end()});
  // The messages differ first in their subjects, so byte order is the sort's order.
  std::sort(expected_first.begin(), expected_first.end());
  std::sort(expected_rest.begin(), expected_rest.end());
  expected_first.insert(expected_first.end(), expected_rest.begin(), expected_rest.end());
  EXPECT_EQ(messages_of(*p), expected_first);
}

TEST(Vorn, ResynchronisesOverJunkAndDropsATruncatedMessage) {
  temp_dir dir;
  const pktheadertype h = pkt::header();
  const std::vector<pkt::message> good = {echo("A", "3"), echo("A", "1"), echo("A", "2")};
  const std::string junk = "\x05\x06\x07\x08\x09";
  std::string damaged = pkt::packet_bytes(h, {good[0]}, false) + junk +
                        pkt::message_bytes(good[1]) +
                        pkt::message_bytes(echo("A", "lost")).substr(0, 45);
  // A packet whose last fixed part is cut short, without a terminator.
  std::string short_end =
      pkt::packet_bytes(h, {good[2]}, false) + pkt::message_bytes(echo("A", "lost")).substr(0, 20);
  ASSERT_TRUE(pkt::write_file(dir.file("00000001.pkt"), damaged));
  ASSERT_TRUE(pkt::write_file(dir.file("00000002.pkt"), short_end));
  const result r = run(dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.output;

  const std::size_t from = pktheadersize + pkt::message_bytes(good[0]).size();
  EXPECT_TRUE(has(r.output, "Resynchronizing (grunged pkt?): from " + std::to_string(from) +
                                " to " + std::to_string(from + 4) + "\n"))
      << r.output;
  EXPECT_EQ(messages_in_packets(dir.path()),
            (std::map<std::string, int>{{pkt::message_bytes(good[0]), 1},
                                        {pkt::message_bytes(good[1]), 1},
                                        {pkt::message_bytes(good[2]), 1}}));
}

TEST(Vorn, LowerCaseInboundGivesLowerCaseOutputsThatASecondRunKeeps) {
  temp_dir dir;
  const std::vector<pkt::message> a = numbered(0, 3), b = numbered(3, 2), c = numbered(5, 4);
  ASSERT_TRUE(pkt::write_packet(dir.file("0a1b2c3d.pkt"), pkt::header(), a));
  ASSERT_TRUE(pkt::write_packet(dir.file("0a1b2c3e.pkt"), pkt::header(), b));
  ASSERT_TRUE(pkt::write_packet(dir.file("0a1b2c3f.pkt"), header_with_password("OTHER"), c));
  std::map<std::string, int> all;
  for (const auto& m : bytes_of(a)) all[m] = 1;
  for (const auto& m : bytes_of(b)) all[m] = 1;
  for (const auto& m : bytes_of(c)) all[m] = 1;

  for (int pass = 1; pass <= 2; pass++) {
    SCOPED_TRACE(pass);
    const result r = run(dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    const auto after = files(dir.path());
    EXPECT_EQ(after.size(), 2u);
    for (const auto& [name, bytes] : after) {
      EXPECT_TRUE(is_packet_name(name)) << name;
      std::string lower = name;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(name, lower);
    }
    EXPECT_EQ(messages_in_packets(dir.path()), all);
  }
}

// ---- no message lost ------------------------------------------------------

// An inbound of two groups, one large enough that its index fills once, so
// that a flush comes in the middle of the group and deletes a source.
struct inbound {
  std::map<std::string, int> messages;

  explicit inbound(const temp_dir& dir) {
    put(dir, "000000a1.pkt", pkt::header(), numbered(0, 2000));
    put(dir, "000000a2.pkt", pkt::header(), numbered(2000, 2000));
    put(dir, "000000a3.pkt", pkt::header(), numbered(4000, 10));
    put(dir, "000000b1.pkt", header_with_password("B"), numbered(5000, 5));
  }

  void put(const temp_dir& dir, const std::string& name, const pktheadertype& h,
           const std::vector<pkt::message>& in) {
    ASSERT_TRUE(pkt::write_packet(dir.file(name), h, in));
    for (const std::string& m : bytes_of(in)) messages[m] = 1;
  }

  // Every message is in a packet; .kll files and .new files with messages
  // are all gone.
  void check_kept(const temp_dir& dir) const {
    const std::map<std::string, int> found = messages_in_packets(dir.path());
    std::size_t missing = 0;
    for (const auto& [m, n] : messages) missing += found.count(m) == 0;
    EXPECT_EQ(missing, 0u) << "messages lost";
    for (const auto& [name, bytes] : files(dir.path())) {
      EXPECT_TRUE(is_packet_name(name) || bytes.size() <= 60) << name << " left over";
    }
  }
};

struct crash_case {
  std::vector<const char*> points;  // one interrupted run per point, then a normal one
};

class Crash : public ::testing::TestWithParam<crash_case> {};

TEST_P(Crash, NextRunLosesNoMessage) {
  temp_dir dir;
  const inbound in(dir);
  for (const char* point : GetParam().points) {
    const result r =
        run(dir.path(), VORN_CRASHTEST_BINARY, {std::string("VORN_CRASHPOINT=") + point});
    ASSERT_EQ(r.signal, SIGKILL) << point << " was not reached:\n" << r.output;
  }
  const result r = run(dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.output;
  in.check_kept(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Vorn, Crash,
    ::testing::Values(crash_case{{"created:1"}},  // the output just created
                      crash_case{{"kll:1"}},      // a source is .kll, nothing flushed
                      crash_case{{"kll:3"}},
                      crash_case{{"write:1000"}},  // in the middle of writing the output
                      crash_case{{"kill:1"}},      // after a flush deleted its first source
                      crash_case{{"flushed:1"}},   // after a flush, group not finished
                      crash_case{{"write:3500"}},  // writing after a source was deleted
                      crash_case{{"flushed:2"}},
                      crash_case{{"created:2"}},           // the second group just begun
                      crash_case{{"renamepass:1"}},        // every output written, none renamed
                      crash_case{{"flushed:1", "kll:1"}},  // interrupted twice
                      crash_case{{"renamepass:1", "write:2000"}}),
    [](const ::testing::TestParamInfo<crash_case>& info) {
      std::string name;  // "flushed1kll1" for {"flushed:1", "kll:1"}
      for (const char* point : info.param.points) {
        for (const char* p = point; *p != '\0'; p++) {
          if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
        }
      }
      return name;
    });

TEST(Vorn, FailedWritesKeepEverySourceAndExitWithThree) {
  const std::size_t size = pkt::message_bytes(numbered(0, 1)[0]).size();
  // Writes fail in the first flush of the large group, or only in its last
  // one, after the first flush deleted a source.
  for (const std::size_t limit : {pktheadersize + 1000 * size, pktheadersize + 3600 * size}) {
    SCOPED_TRACE(limit);
    temp_dir dir;
    const inbound in(dir);
    const result failed = run(dir.path(), VORN_BINARY, {}, limit);
    EXPECT_EQ(failed.exit_code, 3) << failed.output;
    EXPECT_TRUE(has(failed.output, "\n* Write failed: ")) << failed.output;
    // Every message is in a source under its packet name, or in an output
    // on disk whose sources were deleted; no .kll is left.
    std::set<std::string> held;
    for (const auto& [name, bytes] : files(dir.path())) {
      EXPECT_EQ(upper(name).find(".KLL"), std::string::npos) << name;
      for (const std::string& m : messages_readable(bytes)) held.insert(m);
    }
    std::size_t missing = 0;
    for (const auto& [m, n] : in.messages) missing += held.count(m) == 0;
    EXPECT_EQ(missing, 0u) << failed.output;
    // The next run reads again what the failed one could not write.
    const result again = run(dir.path());
    EXPECT_EQ(again.exit_code, 0) << again.output;
    in.check_kept(dir);
  }
}

}  // namespace
