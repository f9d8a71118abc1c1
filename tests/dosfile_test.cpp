/*
 * Exercises the DOS-style calls of namespace dos against real files, with names whose letter case
 * differs between disk and caller. A test lays out files with the standard library, makes a dos
 * call, then checks the result through the standard library again, so a fault shared by two dos
 * calls cannot hide itself. The dos calls work on bare names in the process's current directory,
 * which the fixture therefore swaps for a fresh one and restores afterwards. Failed calls are also
 * judged by dos::last_error(), which has to be read before the next dos call.
 */
#include "platform/dosfile.h"

#include <gtest/gtest.h>
// A second, real process is needed to hold a lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/process.h"

namespace fs = std::filesystem;

namespace {

// Every test runs in a fresh, empty current directory, one level inside a
// temporary directory so that a name escaping upwards stays in there too.
class DosFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old directory has to be noted before the move, since TearDown has no other record of it.
    saved_ = fs::current_path();
    fs::create_directory(dir_.file("cwd"));
    fs::current_path(dir_.file("cwd"));
  }
  // Without the return, the next test's SetUp would save this test's directory as the place to go
  // back to.
  void TearDown() override { fs::current_path(saved_); }

  static void put(const std::string& name, const std::string& bytes) {
    // Binary mode keeps CR, LF and 0x1A as given. The unnamed stream is closed at the end of the
    // statement, so the bytes are in the file before the next call. An existing file of exactly
    // this spelling is emptied first.
    std::ofstream(name, std::ios::binary) << bytes;
  }
  // Opens the exact spelling, with no search for other cases. A missing file reads as an empty
  // string, so tests that care whether a file exists also look at on_disk().
  static std::string contents(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Names as spelled on disk.
  static std::set<std::string> on_disk() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(".")) names.insert(e.path().filename().string());
    return names;
  }
  // Stops at the first read that returns 0 bytes, which is the end or an error alike, and leaves
  // the stream open for the caller to close.
  static std::string read_all(std::FILE* f) {
    std::string s;
    char chunk[256];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, f)) s.append(chunk, n);
    return s;
  }
  static std::map<std::string, int32_t> listing() {
    std::map<std::string, int32_t> seen;
    dos::DIR* d = dos::opendir("*.*");
    EXPECT_NE(d, nullptr) << dos::last_error();
    // A function that returns a value cannot use the ASSERT macros, so a failed open is recorded
    // by EXPECT and left by hand before the walk would use the null pointer.
    if (d == nullptr) return seen;
    while (const dos::dirent* e = dos::readdir(d)) {
      EXPECT_TRUE(seen.emplace(e->d_name, e->d_size).second) << "listed twice: " << e->d_name;
    }
    EXPECT_EQ(dos::closedir(d), 0);
    return seen;
  }

 private:
  fs::path saved_;
  testing_support::temp_dir dir_;
};

TEST_F(DosFile, OpenFindsAnyCaseOnDisk) {
  struct Case {
    const char* disk;
    const char* asked;
  };
  const Case cases[] = {
      {"abcd1234.pkt", "ABCD1234.PKT"},  // the usual: listing name, file of a Linux mailer
      {"ABCD1234.PKT", "abcd1234.pkt"},
      {"AbCd1234.pKt", "ABCD1234.PKT"},  // found only by reading the directory
      {"AbCd1234.pKt", "abcd1234.pkt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.disk) + " as " + c.asked);
    // The contents hold the spelling on disk, so reading them back proves which file was opened.
    put(c.disk, std::string("from ") + c.disk);
    for (const char* mode : {"rb", "rt"}) {
      std::FILE* f = dos::_fsopen(c.asked, mode, dos::SH_DENYRW);
      ASSERT_NE(f, nullptr) << dos::last_error();
      EXPECT_EQ(read_all(f), std::string("from ") + c.disk);
      EXPECT_EQ(std::fclose(f), 0);
    }
    // A file left from one case could answer the next: ABCD1234.PKT of the second case would match
    // the third case's request exactly, and no directory search would be needed.
    fs::remove(c.disk);
  }
}

TEST_F(DosFile, OpenOfMissingFileFailsWithItsName) {
  put("other.pkt", "x");
  EXPECT_EQ(dos::_fsopen("NONE.PKT", "rb", dos::SH_DENYRW), nullptr);
  // The message carries the name as the caller spelled it, not a lower-case form tried on the way.
  EXPECT_EQ(std::string(dos::last_error()), std::string("NONE.PKT: ") + std::strerror(ENOENT));
}

TEST_F(DosFile, WriteCreatesNewFilesInLowerCase) {
  std::FILE* f = dos::_fsopen("ABCD1234.NEW", "wb", dos::SH_DENYRW);
  ASSERT_NE(f, nullptr) << dos::last_error();
  EXPECT_GE(std::fputs("packet\r\n", f), 0);
  EXPECT_EQ(std::fclose(f), 0);
  EXPECT_EQ(on_disk(), std::set<std::string>{"abcd1234.new"});
  EXPECT_EQ(contents("abcd1234.new"), "packet\r\n");  // bytes, no translation
}

// An existing file keeps its spelling; only new names are turned to lower case. The new text is
// shorter on purpose: written over "old contents" without emptying, it would leave "new contents".
TEST_F(DosFile, WriteEmptiesTheFileOfAnyCase) {
  put("Data.Bin", "old contents");
  std::FILE* f = dos::_fsopen("DATA.BIN", "wb", dos::SH_DENYRW);
  ASSERT_NE(f, nullptr) << dos::last_error();
  EXPECT_GE(std::fputs("new", f), 0);
  EXPECT_EQ(std::fclose(f), 0);
  EXPECT_EQ(on_disk(), std::set<std::string>{"Data.Bin"});
  EXPECT_EQ(contents("Data.Bin"), "new");
}

TEST_F(DosFile, TextModeDropsCrAndEndsAtEof) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // CR goes wherever it stands, not just before LF: "a\rb\r\r\nc" gives "ab\nc". The literals are
  // split after \x1A because a hex escape takes in every hex digit that follows, and "abc" is made
  // of those.
  const Case cases[] = {
      {"one\r\ntwo\r\n\x1A"
       "three\r\n",
       "one\ntwo\n"},
      {"a\rb\r\r\nc", "ab\nc"},
      {"\x1A"
       "abc",
       ""},
      {"", ""},
      // More CR bytes than one read fetches must not look like the end.
      {std::string(20000, '\r') + "x\r\n", "x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    put("areas.bbs", c.bytes);
    std::FILE* f = dos::_fsopen("AREAS.BBS", "rt", dos::SH_DENYNO);
    ASSERT_NE(f, nullptr) << dos::last_error();
    std::string text;
    char line[8];
    while (std::fgets(line, sizeof line, f) != nullptr) text += line;
    EXPECT_EQ(text, c.text);
    // A null from fgets means the end or an error; these two checks tell them apart.
    EXPECT_TRUE(std::feof(f));
    EXPECT_FALSE(std::ferror(f));
    EXPECT_EQ(std::fclose(f), 0);
  }
}

TEST_F(DosFile, BinaryModeKeepsEveryByte) {
  // The length is given because the bytes hold a zero: built from the pointer alone, the string
  // would end after \x1A, 4 bytes instead of 7.
  const std::string bytes("a\r\n\x1A\0b\r", 7);
  put("x.pkt", bytes);
  std::FILE* f = dos::_fsopen("X.PKT", "rb", dos::SH_DENYRW);
  ASSERT_NE(f, nullptr) << dos::last_error();
  EXPECT_EQ(read_all(f), bytes);
  EXPECT_EQ(std::fclose(f), 0);
}

// Sharing code 16 keeps a second process out, and "wb" does not empty a
// file another process holds.
TEST_F(DosFile, DenyAllFailsWhileAnotherProcessHoldsTheFile) {
  put("abcd1234.pkt", "held");
  // The child reports on ready whether it got the file, then blocks on release, so it holds the
  // file for as long as the parent's checks run.
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::FILE* f = dos::_fsopen("ABCD1234.PKT", "rb", dos::SH_DENYRW);
    const char state = f != nullptr ? 'L' : 'F';
    if (write(ready[1], &state, 1) != 1) _exit(2);
    char go;
    if (read(release[0], &go, 1) != 1) _exit(3);
    if (f != nullptr) std::fclose(f);
    // _exit leaves at once; returning instead would run the fixture's teardown and the remaining
    // tests a second time in the child.
    _exit(state == 'L' ? 0 : 1);
  }
  // With the parent's copy of the write end closed, a child that dies early makes the read below
  // return 0 instead of blocking for ever.
  close(ready[1]);
  close(release[0]);
  char state = 0;
  ASSERT_EQ(read(ready[0], &state, 1), 1);
  ASSERT_EQ(state, 'L');

  EXPECT_EQ(dos::_fsopen("abcd1234.pkt", "rb", dos::SH_DENYRW), nullptr);
  EXPECT_NE(std::string(dos::last_error()).find("abcd1234.pkt: "), std::string::npos);
  EXPECT_EQ(dos::_fsopen("ABCD1234.PKT", "wb", dos::SH_DENYRW), nullptr);
  EXPECT_EQ(contents("abcd1234.pkt"), "held");
  // Code 64 asks for no lock, so it is not kept out.
  std::FILE* shared = dos::_fsopen("ABCD1234.PKT", "rb", dos::SH_DENYNO);
  EXPECT_NE(shared, nullptr) << dos::last_error();
  if (shared != nullptr) std::fclose(shared);

  ASSERT_EQ(write(release[1], "g", 1), 1);
  int status = 0;
  // The child has closed the file and ended once this returns, so the open below cannot race with
  // it.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(ready[0]);
  close(release[1]);

  std::FILE* f = dos::_fsopen("ABCD1234.PKT", "rb", dos::SH_DENYRW);
  ASSERT_NE(f, nullptr) << dos::last_error();
  EXPECT_EQ(read_all(f), "held");
  EXPECT_EQ(std::fclose(f), 0);
}

TEST_F(DosFile, RenameFindsOldNameAnyCaseAndSpellsNewInLowerCase) {
  put("abcd1234.pkt", "P");
  EXPECT_EQ(dos::rename("ABCD1234.PKT", "ABCD1234.kll"), 0) << dos::last_error();
  EXPECT_EQ(on_disk(), std::set<std::string>{"abcd1234.kll"});
  EXPECT_EQ(contents("abcd1234.kll"), "P");
}

// A new name counts as taken in whatever case it exists. With B.KLL on disk and b.kll asked for, a
// plain rename on a case-sensitive file system would succeed and leave two files that differ only
// in case.
TEST_F(DosFile, RenameNeverReplaces) {
  struct Case {
    const char* existing;  // spelling of the new name on disk
    const char* asked;     // new name as the caller gives it
  };
  const Case cases[] = {
      {"b.kll", "b.kll"},
      {"b.kll", "B.KLL"},
      {"B.KLL", "b.kll"},
      {"B.Kll", "B.KLL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.asked) + " onto " + c.existing);
    put("a.pkt", "A");
    put(c.existing, "B");
    EXPECT_EQ(dos::rename("A.PKT", c.asked), -1);
    // The error names the new name, which is the one in the way, not the old one.
    EXPECT_NE(std::string(dos::last_error()).find(c.asked), std::string::npos);
    EXPECT_EQ(on_disk(), (std::set<std::string>{"a.pkt", c.existing}));
    EXPECT_EQ(contents("a.pkt"), "A");
    EXPECT_EQ(contents(c.existing), "B");
    fs::remove("a.pkt");
    fs::remove(c.existing);
  }
}

TEST_F(DosFile, RenameOfMissingFileChangesNothing) {
  put("other.pkt", "O");
  EXPECT_EQ(dos::rename("NONE.PKT", "NONE.KLL"), -1);
  EXPECT_EQ(std::string(dos::last_error()), std::string("NONE.PKT: ") + std::strerror(ENOENT));
  EXPECT_EQ(on_disk(), std::set<std::string>{"other.pkt"});
}

TEST_F(DosFile, UnlinkFindsAnyCase) {
  put("Abcd1234.kll", "K");
  put("keep.pkt", "P");
  EXPECT_EQ(dos::unlink("ABCD1234.KLL"), 0) << dos::last_error();
  EXPECT_EQ(on_disk(), std::set<std::string>{"keep.pkt"});
  EXPECT_EQ(dos::unlink("ABCD1234.KLL"), -1);
  EXPECT_EQ(on_disk(), std::set<std::string>{"keep.pkt"});
}

// Whether a name is free in any case is looked up in an index of the
// directory's names; it follows our own changes and, through the
// directory's time, another process's.
TEST_F(DosFile, CaseBlindLookupsFollowOwnAndOtherChanges) {
  put("x.pkt", "X");
  ASSERT_EQ(dos::rename("X.PKT", "Y.KLL"), 0) << dos::last_error();
  put("MiXed.New", "M");  // another process, in a case no spelling tried matches
  // As a later clock tick would show it, whatever the file system's resolution.
  const timespec later[2] = {{0, UTIME_OMIT}, {4000000000, 0}};
  // UTIME_OMIT leaves the access time alone. The modification time becomes 4,000,000,000 seconds
  // after 1970, in the year 2096, so it differs from one taken from the clock when the index was
  // read.
  ASSERT_EQ(::utimensat(AT_FDCWD, ".", later, 0), 0);
  EXPECT_EQ(dos::rename("Y.KLL", "mixed.new"), -1);
  std::FILE* f = dos::_fsopen("MIXED.NEW", "rb", dos::SH_DENYNO);
  ASSERT_NE(f, nullptr) << dos::last_error();
  EXPECT_EQ(read_all(f), "M");
  std::fclose(f);

  ASSERT_EQ(dos::rename("y.kll", "Z.New"), 0) << dos::last_error();
  // The old name must leave the index as the new one enters it.
  EXPECT_EQ(dos::_fsopen("Y.KLL", "rb", dos::SH_DENYNO), nullptr);
  EXPECT_EQ(dos::rename("MiXed.New", "z.NEW"), -1) << "z.new was made by the rename before";
  EXPECT_EQ(dos::unlink("Z.NEW"), 0) << dos::last_error();
  EXPECT_EQ(dos::rename("MiXed.New", "z.NEW"), 0) << "free again after the deletion";
  EXPECT_EQ(on_disk(), std::set<std::string>{"z.new"});
  EXPECT_EQ(contents("z.new"), "M");
}

// The same new name is taken in the first directory and free in the second, so names remembered
// from the first must not be used after the move.
TEST_F(DosFile, CaseBlindLookupsFollowTheCurrentDirectory) {
  put("MiXed.Pkt", "M");
  put("a.pkt", "A");
  EXPECT_EQ(dos::rename("A.PKT", "mixed.pkt"), -1);
  fs::create_directory("../other");
  fs::current_path("../other");
  put("a.pkt", "B");
  EXPECT_EQ(dos::rename("A.PKT", "mixed.pkt"), 0) << dos::last_error();
  EXPECT_EQ(on_disk(), std::set<std::string>{"mixed.pkt"});
}

TEST_F(DosFile, ListingGivesUpperCaseNamesAndSizes) {
  put("abcd1234.pkt", "12345");
  put("MiXed.Txt", "");
  fs::create_directory("Sub.Dir");
  put("big.dat", "");
  // 3 GiB is 3,221,225,472 bytes, more than the signed 32-bit d_size can hold. The listing gives
  // the largest value, 2,147,483,647, where a plain cast would come out negative.
  fs::resize_file("big.dat", 3ull << 30);  // sparse: no space taken
  const std::map<std::string, int32_t> expected{
      {"ABCD1234.PKT", 5},
      {"MIXED.TXT", 0},
      {"SUB.DIR", 0},
      {"BIG.DAT", std::numeric_limits<int32_t>::max()},
  };
  EXPECT_EQ(listing(), expected);
}

TEST_F(DosFile, FilteredListingSeesTheUpperCaseNameBeforeTheSize) {
  put("a.pkt", "123");
  put("b.txt", "12");
  put("C.Pkt", "1");
  fs::create_directory("d.pkt");
  dos::DIR* d = dos::opendir("*.*");
  ASSERT_NE(d, nullptr) << dos::last_error();
  auto ends_with = [](const char* name, const void* tail) {
    const std::string n = name;
    const std::string t = static_cast<const char*>(tail);
    // The length test comes first because the subtraction is unsigned: a name shorter than the
    // tail would wrap round to a huge position.
    return n.size() >= t.size() && n.compare(n.size() - t.size(), t.size(), t) == 0;
  };
  std::map<std::string, int32_t> seen;
  while (const dos::dirent* e = dos::readdir_if(d, ends_with, ".PKT")) seen[e->d_name] = e->d_size;
  EXPECT_EQ(dos::closedir(d), 0);
  EXPECT_EQ(seen, (std::map<std::string, int32_t>{{"A.PKT", 3}, {"C.PKT", 1}, {"D.PKT", 0}}));
}

TEST_F(DosFile, ListingToleratesRenameAndDeleteDuringTheWalk) {
  const std::set<std::string> bases{"A", "B", "C", "D", "E"};
  for (const std::string& b : bases) put(b + ".pkt", b);
  dos::DIR* d = dos::opendir("*.*");
  ASSERT_NE(d, nullptr) << dos::last_error();
  std::set<std::string> seen;
  std::string victim;
  while (const dos::dirent* e = dos::readdir(d)) {
    // Copied because the entry belongs to the walk, while the name is still needed after the
    // rename below.
    const std::string name = e->d_name;
    EXPECT_TRUE(seen.insert(name).second) << "listed twice: " << name;
    const std::string base = name.substr(0, name.find('.'));
    // A file met again under its new name would show here as .KLL.
    ASSERT_EQ(name, base + ".PKT");
    ASSERT_EQ(dos::rename(name.c_str(), (base + ".kll").c_str()), 0) << dos::last_error();
    // True in the first round only. One of five names has been seen by then, so a victim is found
    // among the other four.
    if (victim.empty()) {
      // Delete one the walk has not reached yet.
      for (const std::string& b : bases)
        if (!seen.count(b + ".PKT")) {
          victim = b;
          break;
        }
      ASSERT_EQ(dos::unlink((victim + ".PKT").c_str()), 0) << dos::last_error();
    }
  }
  EXPECT_EQ(dos::closedir(d), 0);
  // Five files less the deleted one; the same four remain on disk, now as .kll.
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.count(victim + ".PKT"), 0u);
  EXPECT_EQ(on_disk().size(), 4u);
}

TEST_F(DosFile, NamesOutsideTheCurrentDirectoryAreRefused) {
  fs::create_directory("sub");
  put("sub/x.pkt", "inside");
  put("top.pkt", "top");
  const std::string refused = "may not hold a path separator";
  // Compares the whole message, so for rename it also shows which of the two names was refused.
  auto refused_for = [&](const char* name) {
    return std::string(dos::last_error()) == std::string(name) + ": a file name " + refused;
  };

  EXPECT_EQ(dos::_fsopen("sub/x.pkt", "rb", dos::SH_DENYNO), nullptr);
  EXPECT_TRUE(refused_for("sub/x.pkt")) << dos::last_error();
  EXPECT_EQ(dos::_fsopen("sub/new.pkt", "wb", dos::SH_DENYRW), nullptr);
  EXPECT_EQ(dos::_fsopen("../escape.pkt", "wb", dos::SH_DENYRW), nullptr);
  EXPECT_EQ(dos::rename("sub/x.pkt", "y.pkt"), -1);
  EXPECT_TRUE(refused_for("sub/x.pkt")) << dos::last_error();
  EXPECT_EQ(dos::rename("top.pkt", "sub/y.pkt"), -1);
  EXPECT_TRUE(refused_for("sub/y.pkt")) << dos::last_error();
  EXPECT_EQ(dos::unlink("sub/x.pkt"), -1);

  EXPECT_EQ(on_disk(), (std::set<std::string>{"sub", "top.pkt"}));
  EXPECT_EQ(contents("sub/x.pkt"), "inside");
  EXPECT_FALSE(fs::exists("sub/new.pkt"));
  EXPECT_FALSE(fs::exists("../escape.pkt"));
  // Nor is a directory opened as a file.
  EXPECT_EQ(dos::_fsopen("SUB", "rb", dos::SH_DENYRW), nullptr);
  // Nor does a new file follow a dangling link out of the directory.
  fs::create_symlink("../outside.new", "link.new");
  EXPECT_EQ(dos::_fsopen("LINK.NEW", "wb", dos::SH_DENYRW), nullptr);
  EXPECT_FALSE(fs::exists("../outside.new"));
}

TEST_F(DosFile, CommitPutsTheBytesOnDisk) {
  std::FILE* f = dos::_fsopen("OUT.NEW", "wb", dos::SH_DENYRW);
  ASSERT_NE(f, nullptr) << dos::last_error();
  EXPECT_GE(std::fputs("data", f), 0);
  EXPECT_EQ(dos::commit(f), 0) << dos::last_error();
  // Read through a second stream, so the four bytes must have left the first one's buffer, where
  // they could otherwise wait until fclose.
  EXPECT_EQ(contents("out.new"), "data");  // before the stream is closed
  EXPECT_EQ(std::fclose(f), 0);
}

}  // namespace
