#include "app/bundles/bundlearchive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/base/printable.h"
#include "app/base/vorn.h"
#include "app/bundles/bundleend.h"
#include "platform/readback.h"

namespace bundle {

// An archive read from an open file at offsets of its own, seekable so
// that ZIP's central directory (which alone tells a link from a file) is
// read.
struct extractor::reader {
  std::FILE* file;
  int64_t size;    // the file's, as it was opened
  int64_t at = 0;  // where the next read starts
  archive* a = nullptr;
  unsigned char buffer[65536];
  // A whole ZIP archive whose directory lists more entries than a run takes.
  bool crowded = false;
  // A ZIP archive read member by member from their own headers: cut, or
  // crowded.
  bool streaming = false;

  reader(std::FILE* f, kind k, bool whole, int64_t filesize) : file(f), size(filesize) {
    // libarchive's seekable reader holds every entry of the directory in
    // memory before the first member: one of a million entries would cost
    // the run 150 MB. Such a bundle is one of more members than the cap,
    // and the members before it are read from their own headers.
    crowded = k == kind::zip && whole && zip_crowded(f, filesize, max_members);
    streaming = k == kind::zip && (!whole || crowded);
    a = archive_read_new();
    if (k == kind::lha) {
      archive_read_support_format_lha(a);
    } else if (!streaming) {
      archive_read_support_format_zip_seekable(a);
    } else {
      // No end record to read the members from (what stands before the
      // cut), or one not to be trusted with memory.
      archive_read_support_format_zip_streamable(a);
    }
    archive_read_set_read_callback(a, read);
    archive_read_set_seek_callback(a, seek);
    archive_read_set_skip_callback(a, skip);
    archive_read_set_callback_data(a, this);
    opened = archive_read_open1(a) == ARCHIVE_OK;
  }
  ~reader() { archive_read_free(a); }
  reader(const reader&) = delete;
  reader& operator=(const reader&) = delete;

  static la_ssize_t read(archive* a, void* data, const void** out) {
    auto* self = static_cast<reader*>(data);
    const long n = dos::read_at(self->file, self->at, self->buffer, sizeof self->buffer);
    if (n < 0) {
      archive_set_error(a, EIO, "read error");
      return -1;
    }
    self->at += n;
    *out = self->buffer;
    return static_cast<la_ssize_t>(n);
  }
  static la_int64_t seek(archive*, void* data, la_int64_t offset, int whence) {
    auto* self = static_cast<reader*>(data);
    const int64_t from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? self->at : self->size;
    if (from + offset < 0) return ARCHIVE_FATAL;
    self->at = from + offset;
    return self->at;
  }
  static la_int64_t skip(archive*, void* data, la_int64_t request) {
    auto* self = static_cast<reader*>(data);
    self->at += request;
    return request;
  }

  // The next entry that is not a directory: 1, 0 at the end, -1 when the
  // archive cannot be read on (error() says why).
  int next(archive_entry*& e) {
    if (!opened) return -1;
    for (;;) {
      const int r = archive_read_next_header(a, &e);
      if (r == ARCHIVE_EOF) return 0;
      if (r < ARCHIVE_WARN) return -1;
      if (archive_entry_filetype(e) != AE_IFDIR) return 1;
    }
  }
  std::string error() const {
    const char* why = archive_error_string(a);
    return why != nullptr ? why : "no reason given";
  }

  bool opened = false;
};

namespace {

// Why an archive that could not be read on stopped.
std::string damage(const extractor::reader& in, bool whole, const char* member) {
  if (!whole) return "cut short";
  const std::string why = in.error();
  if (why.find("CRC") != std::string::npos || why.find("crc") != std::string::npos) {
    return "bad CRC in " + printable(member);
  }
  return "unreadable: " + printable(why);
}

// The name of an entry as given in the archive.
const char* name_of(archive_entry* e) {
  const char* name = archive_entry_pathname(e);
  return name != nullptr ? name : "(no name)";
}

// True when `name` points outside the directory it is unpacked in: an
// absolute name, a drive letter, or a ".." part ('/' and '\' both part it).
bool outside_name(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return true;
  if (name.size() >= 2 && name[1] == ':') return true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = name.find_first_of("/\\", start);
    const std::string part = name.substr(start, end == std::string::npos ? end : end - start);
    if (part == "..") return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

// True when the last part of `name` ends in ".<extension>", any case.
bool packet_named(const std::string& name, const char* extension) {
  const std::size_t slash = name.find_last_of("/\\");
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  const std::size_t n = std::strlen(extension);
  if (base.size() < n + 2 || base[base.size() - n - 1] != '.') return false;
  for (std::size_t i = 0; i < n; i++) {
    if (upcase(base[base.size() - n + i]) != upcase(extension[i])) return false;
  }
  return true;
}

// Inflates the first bytes of the current member to look at them (`got_out`
// of them); damage met on the way goes to `s.stop`.
bool packet_head(extractor::reader& in, const std::string& name, survey& s, bool whole,
                 std::size_t& got_out) {
  unsigned char head[emptypktsize + 1] = {};
  la_ssize_t got = 0;
  while (got < static_cast<la_ssize_t>(sizeof head)) {
    const la_ssize_t n = archive_read_data(in.a, head + got, sizeof head - got);
    if (n < 0) {
      s.stop = damage(in, whole, name.c_str());
      return false;
    }
    if (n == 0) break;
    got += n;
  }
  got_out = static_cast<std::size_t>(got);
  return packet_start(head, got_out);
}

// In a stream, a member whose sizes come after its data is passed over
// only by inflating it to its end, and a header may lie about which one
// it is: the survey inflates every member of a stream itself (`looked` of
// its bytes already), counting what it inflates, all members together in
// `inflated`, against the limits, and stops at the first one passed. The
// member that passed it is not taken: nothing more of it is inflated. On
// damage the member stays, for the extractor meets the same.
bool pass_over(extractor::reader& in, const std::string& name, survey& s, bool whole,
               std::size_t looked, int64_t& inflated, std::vector<unsigned char>& scratch) {
  scratch.resize(65536);
  int64_t member = static_cast<int64_t>(looked);
  inflated += member;
  for (;;) {
    if (member > member_limit || inflated > in.size * expansion_limit) {
      s.stop = member > member_limit ? "a member over 1 GB" : "over 100 times its size unpacked";
      s.limit = true;
      s.packets.pop_back();
      s.sizes.pop_back();
      return false;
    }
    const la_ssize_t n = archive_read_data(in.a, scratch.data(), scratch.size());
    if (n == 0) return true;
    if (n < 0) {
      s.stop = damage(in, whole, name.c_str());
      return false;
    }
    member += n;
    inflated += n;
  }
}

}  // namespace

bool packet_start(const unsigned char* head, std::size_t got) {
  static_assert(sizeof(pktheadertype) <= emptypktsize);
  if (got <= emptypktsize) return false;
  pktheadertype header;
  std::memcpy(&header, head, sizeof header);
  return header.pkttype == 2;
}

kind kind_of(const unsigned char* b, std::size_t n) {
  const auto starts = [b, n](const char* sig, std::size_t len) {
    return n >= len && std::memcmp(b, sig, len) == 0;
  };
  if (starts("PK\3\4", 4) || starts("PK\5\6", 4)) return kind::zip;
  if (n >= 7 && b[2] == '-' && b[3] == 'l' && (b[4] == 'h' || b[4] == 'z') && b[6] == '-') {
    return kind::lha;
  }
  if (starts("Rar!", 4)) return kind::rar;
  if (starts("7z\xBC\xAF\x27\x1C", 6)) return kind::sevenzip;
  if (starts("\x1F\x8B", 2)) return kind::gzip;
  if (starts("\x60\xEA", 2)) return kind::arj;
  if (n >= 2 && b[0] == 0x1A && b[1] != 0 && b[1] < 0x20) return kind::arc;
  return kind::unknown;
}

const char* kind_words(kind k) {
  switch (k) {
    case kind::zip:
      return "a ZIP archive";
    case kind::lha:
      return "an LHA archive";
    case kind::arc:
      return "an ARC archive";
    case kind::arj:
      return "an ARJ archive";
    case kind::rar:
      return "a RAR archive";
    case kind::sevenzip:
      return "a 7-Zip archive";
    case kind::gzip:
      return "a gzip file";
    case kind::unknown:
      break;
  }
  return "no archive Vorn knows";
}

bool complete(std::FILE* file, kind k) {
  if (std::fseek(file, 0, SEEK_END) != 0) return false;
  const long size = std::ftell(file);
  return k == kind::lha ? lha_whole(file, size) : zip_whole(file, size);
}

survey survey_of(std::FILE* file, kind k, bool whole, const char* extension, bool peek) {
  survey s;
  std::fseek(file, 0, SEEK_END);
  extractor::reader in(file, k, whole, std::ftell(file));
  unsigned members = 0;
  int64_t inflated = 0;  // to pass over members in a stream
  std::vector<unsigned char> scratch;
  for (;;) {
    archive_entry* e = nullptr;
    const int r = in.next(e);
    if (r == 0) {
      if (!whole) {
        s.stop = "cut short";
      } else if (in.crowded) {
        // Fewer members than the directory lists: its own count holds.
        s.stop = "more than 3200 members";
        s.limit = true;
      }
      return s;
    }
    if (r < 0) {
      s.stop = damage(in, whole, "");
      return s;
    }
    const std::string name = name_of(e);
    if (++members > max_members) {
      s.stop = "more than 3200 members";
      s.limit = true;
      return s;
    }
    if (outside_name(name)) {
      s.what = survey::outside;
      s.why = printable(name);
      return s;
    }
    const auto type = archive_entry_filetype(e);
    const char* unfit = nullptr;
    if (type == AE_IFLNK || archive_entry_hardlink(e) != nullptr) {
      unfit = "a link ";
    } else if (type != AE_IFREG) {
      unfit = "a device ";
    } else if (archive_entry_is_encrypted(e)) {
      unfit = "an encrypted member ";
    }
    if (unfit != nullptr) {
      s.what = survey::untouched;
      s.why = unfit + printable(name);
      return s;
    }
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > member_limit) {
      s.stop = "a member over 1 GB";
      s.limit = true;
      return s;
    }
    std::size_t looked = 0;
    if (!packet_named(name, extension) || (peek && !packet_head(in, name, s, whole, looked))) {
      if (s.stop.empty()) {
        s.what = survey::untouched;
        s.why = printable(name) + ", not a packet";
      }
      return s;
    }
    s.packets.push_back(name);
    s.sizes.push_back(archive_entry_size_is_set(e) ? archive_entry_size(e) : -1);
    if (in.streaming && !pass_over(in, name, s, whole, looked, inflated, scratch)) return s;
  }
}

extractor::extractor(std::FILE* file, kind k, bool whole, int64_t bundlesize)
    : in_(std::make_unique<reader>(file, k, whole, bundlesize)),
      whole_(whole),
      allowed_(bundlesize * expansion_limit) {}

extractor::~extractor() = default;

int extractor::next(sink& out, int64_t& written) {
  written = 0;
  archive_entry* e = nullptr;
  const int r = in_->next(e);
  if (r <= 0) {
    stop_ = r == 0 ? "cut short" : damage(*in_, whole_, "");
    return 1;
  }
  const std::string name = name_of(e);
  // The first bytes are kept to tell a packet by: the survey looked at the
  // headers only, so that each member is inflated once.
  unsigned char head[emptypktsize + 1] = {};
  std::size_t got = 0;
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int d = archive_read_data_block(in_->a, &block, &size, &offset);
    if (d == ARCHIVE_EOF) break;
    if (d != ARCHIVE_OK || offset != written) {
      stop_ = d != ARCHIVE_OK ? damage(*in_, whole_, name.c_str())
                              : "unreadable: a gap in " + printable(name);
      return 1;
    }
    const int64_t n = static_cast<int64_t>(size);
    if (written + n > member_limit || n > allowed_) {
      stop_ =
          written + n > member_limit ? "a member over 1 GB" : "over 100 times its size unpacked";
      limit_ = true;
      return 1;
    }
    // libarchive may hand over an empty block with no address.
    if (got < sizeof head && size > 0) {
      const std::size_t take = std::min(sizeof head - got, size);
      std::memcpy(head + got, block, take);
      got += take;
      if (got == sizeof head && !packet_start(head, got)) break;
    }
    if (size > 0 && !out.put(block, size)) return -1;
    written += n;
    allowed_ -= n;
  }
  if (packet_start(head, got)) return 0;
  stop_ = printable(name) + ", not a packet";
  return 2;
}

}  // namespace bundle
