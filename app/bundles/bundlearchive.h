// Reading a mail bundle: which archive it is by its first bytes, whether
// it is whole, what its members are, and each packet member inflated into
// a stream with its CRC checked and its size held to the limits. The only
// part of the program that reads archives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace bundle {

enum class kind { zip, lha, arc, arj, rar, sevenzip, gzip, unknown };

// The kind of archive whose first `n` bytes are `bytes`.
kind kind_of(const unsigned char* bytes, std::size_t n);
// How a console line names a kind that is not read: "an ARC archive".
const char* kind_words(kind k);

// True when a member whose first `got` bytes (at least a header's worth, or
// all of it) are `head` is a packet: more than a header's 60 bytes, saying
// type 2.
bool packet_start(const unsigned char* head, std::size_t got);

// True when `file` (a ZIP or LHA archive) ends with its end record: ZIP's
// end of central directory, LHA's end mark.
bool complete(std::FILE* file, kind k);

constexpr int64_t member_limit = 1000000000;  // bytes of one member
constexpr unsigned max_members = 3200;        // as many as the run's table
constexpr int64_t expansion_limit = 100;      // times the bundle's size, all members

// What a look at a bundle's headers found.
struct survey {
  enum verdict { take, untouched, outside };
  verdict what = take;
  // untouched: what it holds ("README.TXT, not a packet", "a link X.PKT");
  // outside: the member's name.
  std::string why;
  std::vector<std::string> packets;  // the packet members to take, as named in the archive
  std::vector<int64_t> sizes;        // their sizes as declared; -1 when not told
  std::string stop;                  // after them: damage or a limit; empty when whole
  bool limit = false;                // stop is a limit, not damage
};

// Where a member's bytes go as they are inflated: a file, or memory.
class sink {
 public:
  virtual ~sink() = default;
  // False when the bytes could not be taken (errno says why).
  virtual bool put(const void* bytes, std::size_t n) = 0;
};

// Surveys `file` of kind `k` (ZIP or LHA); `whole` as complete() told,
// `extension` the packet extension (upper case, no dot). The members'
// data is passed over, not inflated, unless `peek`: then each member's
// first bytes are inflated too, to tell a packet by.
survey survey_of(std::FILE* file, kind k, bool whole, const char* extension, bool peek);

// A surveyed bundle's packet members, one after another: inflated as they
// are written, or handed over from memory.
class members {
 public:
  virtual ~members() = default;
  // Writes the next member (directories are passed over) to `out`.
  // 0 written whole (`written` bytes); 1 damaged or past a limit (stop(),
  // limit() say which); 2 not a packet after all (stop() is "X, not a
  // packet"); -1 `out` took no more.
  virtual int next(sink& out, int64_t& written) = 0;
  const std::string& stop() const { return stop_; }
  bool limit() const { return limit_; }

 protected:
  std::string stop_;
  bool limit_ = false;
};

// Inflates the packet members of a surveyed bundle as they are written.
// It reads `file` at offsets of its own, never moving the stream: two
// extractors may read two bundles on two threads.
class extractor : public members {
 public:
  struct reader;  // the archive as libarchive reads it
  // `bundlesize`: the file's size as it was opened.
  extractor(std::FILE* file, kind k, bool whole, int64_t bundlesize);
  ~extractor() override;
  extractor(const extractor&) = delete;
  extractor& operator=(const extractor&) = delete;
  int next(sink& out, int64_t& written) override;

 private:
  std::unique_ptr<reader> in_;
  bool whole_;
  int64_t allowed_;  // bytes all members may still inflate to
};

}  // namespace bundle
