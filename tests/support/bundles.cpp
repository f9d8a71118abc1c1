/*
 * Builds mail bundles in memory for tests, reads them back and alters finished ones. Members go
 * through libarchive into a string, and the helpers at the top then find entries in the ZIP
 * central directory so that fields such as a mode or a declared size can be overwritten in place.
 * Packet builders fill the members with messages and count each by its exact bytes, which lets a
 * test compare what was sent with what arrived. Problems are reported as GoogleTest failures, so
 * the functions belong inside a running test.
 */
#include "tests/support/bundles.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>

#include "platform/cp437.h"
#include "tests/support/inbound.h"
#include "tests/support/process.h"
#include "tools/pktwriter.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

// The time stamp of every member: 2026-12-01 10:00:00 UTC.
constexpr long long member_time = 1796119200;

// Reads a little-endian value: bytes 34 12 give 0x1234. The casts matter where char is signed,
// since a byte of 0x80 or more would otherwise spread ones into the high bits. Callers check the
// bounds.
unsigned get16(const std::string& b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}

std::uint32_t get32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(get16(b, at)) | static_cast<std::uint32_t>(get16(b, at + 2))
                                                        << 16;
}

// Overwrites four bytes, lowest first. The string keeps its length, so offsets found earlier stay
// valid.
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// Where each entry of `zip`'s central directory starts; none when the
// archive has no end record.
std::vector<std::size_t> central_entries(const std::string& zip) {
  // Searches from the back because the end record closes the archive, while the same four bytes
  // could also turn up in member data.
  const std::size_t end = zip.rfind(std::string("PK\5\6", 4));
  if (end == std::string::npos || end + 22 > zip.size()) return {};
  std::vector<std::size_t> out;
  // In the end record, offset 16 holds the start of the central directory and offset 10 the number
  // of entries.
  std::size_t at = get32(zip, end + 16);
  for (unsigned i = 0; i < get16(zip, end + 10); i++) {
    if (at + 46 > zip.size() || zip.compare(at, 4, "PK\1\2", 4) != 0) break;
    out.push_back(at);
    // An entry is 46 fixed bytes followed by name, extra field and comment, whose lengths stand at
    // 28, 30 and 32.
    at += 46 + get16(zip, at + 28) + get16(zip, at + 30) + get16(zip, at + 32);
  }
  return out;
}

// Expects an offset from central_entries, which has checked that the 46 fixed bytes are there.
std::string entry_name(const std::string& zip, std::size_t entry) {
  return zip.substr(entry + 46, get16(zip, entry + 28));
}

using archive_ptr = std::unique_ptr<archive, decltype(&archive_write_free)>;
using entry_ptr = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

// Write callback for libarchive: `to` is the string passed at open, and returning the full length
// tells the library that everything was taken.
la_ssize_t append(archive*, void* to, const void* buffer, std::size_t length) {
  static_cast<std::string*>(to)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

// A writer of a ZIP archive into `out`, with no padding after its end
// record (a bundle ends with it).
archive_ptr zip_writer(std::string& out, const zip_options& options) {
  archive_ptr a(archive_write_new(), archive_write_free);
  EXPECT_EQ(archive_write_set_format_zip(a.get()), ARCHIVE_OK);
  EXPECT_EQ(archive_write_set_bytes_in_last_block(a.get(), 1), ARCHIVE_OK);
  const std::string level = options.deflate ? numbered("zip:compression-level=", options.level)
                                            : std::string("zip:compression=store");
  EXPECT_EQ(archive_write_set_options(a.get(), level.c_str()), ARCHIVE_OK)
      << archive_error_string(a.get());
  // Options are fixed once the archive is open: encryption is the whole
  // archive's.
  if (!options.passphrase.empty()) {
    EXPECT_EQ(archive_write_set_options(a.get(), "zip:encryption=zipcrypt"), ARCHIVE_OK)
        << archive_error_string(a.get());
    EXPECT_EQ(archive_write_set_passphrase(a.get(), options.passphrase.c_str()), ARCHIVE_OK);
  }
  // The archive keeps the address of `out` and appends to it until it is closed, so the string
  // must outlive the archive.
  EXPECT_EQ(archive_write_open2(a.get(), &out, nullptr, append, nullptr, nullptr), ARCHIVE_OK);
  return a;
}

entry_ptr new_entry(const std::string& name, unsigned type, unsigned mode, long long size) {
  entry_ptr e(archive_entry_new(), archive_entry_free);
  archive_entry_set_pathname(e.get(), name.c_str());
  archive_entry_set_filetype(e.get(), type);
  archive_entry_set_perm(e.get(), mode);
  // The size has to be known up front, because the header is written before the data.
  archive_entry_set_size(e.get(), size);
  archive_entry_set_mtime(e.get(), member_time, 0);
  return e;
}

}  // namespace

std::string zip_bytes(const std::vector<bundle_member>& members, const zip_options& options) {
  std::string out;
  std::set<std::string> devices;
  {
    // The inner scope ends the archive before its bytes are patched below; the central directory
    // exists only once the archive is closed.
    archive_ptr a = zip_writer(out, options);
    for (const bundle_member& m : members) {
      const long long size = static_cast<long long>(m.bytes.size());
      entry_ptr e(nullptr, archive_entry_free);
      switch (m.kind) {
        // A device is first written like a regular file, data included, and its name is
        // remembered. Only its mode is changed afterwards.
        case member_kind::file:
        case member_kind::device:
          e = new_entry(m.name, AE_IFREG, 0644, size);
          if (m.kind == member_kind::device) devices.insert(m.name);
          break;
        case member_kind::directory:
          e = new_entry(m.name, AE_IFDIR, 0755, 0);
          break;
        case member_kind::symlink:
          e = new_entry(m.name, AE_IFLNK, 0777, 0);
          // For a symlink, `bytes` holds the target, so the entry's own size stays 0 and no data
          // is written.
          archive_entry_set_symlink(e.get(), m.bytes.c_str());
          break;
      }
      if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) {
        ADD_FAILURE() << m.name << ": " << archive_error_string(a.get());
        return "";
      }
      if (m.kind == member_kind::file || m.kind == member_kind::device) {
        EXPECT_EQ(archive_write_data(a.get(), m.bytes.data(), m.bytes.size()), size)
            << archive_error_string(a.get());
      }
    }
    EXPECT_EQ(archive_write_close(a.get()), ARCHIVE_OK) << archive_error_string(a.get());
  }
  // A Unix zip keeps the mode in the upper half of the external attributes.
  for (const std::size_t entry : central_entries(out)) {
    if (devices.count(entry_name(out, entry)) != 0) {
      // Offset 38 holds the external attributes. S_IFCHR | 0644 is 0x21A4, so the field becomes
      // 0x21A40000 and marks the member as a character device.
      put32(out, entry + 38, static_cast<std::uint32_t>(S_IFCHR | 0644) << 16);
    }
  }
  return out;
}

// Looks for zip in each directory of PATH and runs the first one found. A missing program counts
// as a test failure, not as a skip.
bool debian_zip(const std::string& bundle, const std::vector<std::string>& files) {
  std::string program;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t from = 0; program.empty() && from <= dirs.size();) {
    std::size_t to = dirs.find(':', from);
    if (to == std::string::npos) to = dirs.size();
    const fs::path candidate = fs::path(dirs.substr(from, to - from)) / "zip";
    // An empty piece of PATH, as between two colons, is passed over. After the last piece `from`
    // becomes size + 1, which ends the loop.
    if (to > from && fs::is_regular_file(candidate)) program = candidate.string();
    from = to + 1;
  }
  if (program.empty()) {
    ADD_FAILURE() << "no zip in PATH (Debian's zip package)";
    return false;
  }
  // The -j option stores files without their directories, so two files with the same base name
  // can't share a bundle.
  std::vector<std::string> args = {"-j", "-q", fs::absolute(bundle).string()};
  for (const std::string& f : files) args.push_back(fs::absolute(f).string());
  const run_result r = run_in(fs::current_path().string(), {.program = program, .args = args});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return r.exit_code == 0;
}

// Returns the regular files in archive order, with their contents unpacked; libarchive recognises
// whether the bytes are ZIP or LHA.
std::vector<bundle_member> bundle_contents(const std::string& bytes) {
  std::vector<bundle_member> out;
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  archive_read_support_format_lha(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    ADD_FAILURE() << archive_error_string(a.get());
    return out;
  }
  archive_entry* e = nullptr;
  int r;
  while ((r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
    if (archive_entry_filetype(e) != AE_IFREG) continue;
    bundle_member m{archive_entry_pathname(e), ""};
    char piece[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a.get(), piece, sizeof piece)) > 0) {
      m.bytes.append(piece, static_cast<std::size_t>(n));
    }
    // The read loop stops on 0 at the end of the data but also on a negative error, and only this
    // check tells them apart.
    EXPECT_EQ(n, 0) << m.name << ": " << archive_error_string(a.get());
    out.push_back(std::move(m));
  }
  // Likewise for headers: any result other than OK ends the loop, and only EOF means that the
  // whole archive was read.
  EXPECT_EQ(r, ARCHIVE_EOF) << archive_error_string(a.get());
  return out;
}

// Finds the stored data of the first member with this name. The offset comes from the local
// header, whose name and extra lengths can differ from the central ones. The size comes from the
// central entry, because a local header may leave it 0 when a data descriptor follows.
member_data find_member_data(const std::string& zip, const std::string& name) {
  for (const std::size_t entry : central_entries(zip)) {
    if (entry_name(zip, entry) != name) continue;
    const std::size_t local = get32(zip, entry + 42);
    if (local + 30 > zip.size()) break;
    return {local + 30 + get16(zip, local + 26) + get16(zip, local + 28), get32(zip, entry + 20)};
  }
  return {};
}

// Makes packets 1.PKT, 2.PKT and so on. Each message carries tag, packet and message number, such
// as "A 2/3", so that no two in one call are alike. The counts are added to `sent`, which is not
// cleared, so several calls can share one map.
std::vector<bundle_member> packet_members(const std::string& tag, int count, int messages,
                                          std::map<std::string, int>& sent) {
  std::vector<bundle_member> out;
  for (int p = 1; p <= count; p++) {
    std::vector<pkt::message> ms;
    for (int i = 1; i <= messages; i++) {
      ms.push_back(echo("FIDOTEST", numbered(numbered(tag + " ", p, "/"), i)));
    }
    out.push_back({numbered("", p, ".PKT"), pkt::packet_bytes(pkt::header(), ms)});
  }
  count_messages(out, sent);
  return out;
}

void count_messages(const std::vector<bundle_member>& packets, std::map<std::string, int>& sent) {
  for (const bundle_member& m : packets) {
    const auto p = pkt::parse_packet(m.bytes);
    EXPECT_TRUE(p && p->terminated) << m.name << " is not a whole packet";
    if (!p) continue;
    // The message's full bytes are the key: an identical message raises the count, while one
    // changed in any byte becomes a new key.
    for (const pkt::parsed& each : p->messages) sent[each.bytes]++;
  }
}

// Makes 0A1B0001.PKT to 0A1B0003.PKT with four messages each. The body names only the packet, so
// within a packet just the text given to echo() tells the messages apart.
std::vector<bundle_member> lha_fixture_packets() {
  std::vector<bundle_member> out;
  for (int p = 1; p <= 3; p++) {
    std::vector<pkt::message> ms;
    for (int i = 1; i <= 4; i++) {
      pkt::message m = echo("LHA.TEST", numbered(numbered("Packed packet ", p, ", message "), i));
      m.body = numbered("This message travelled in an LHA bundle, packet ", p) +
               ".\rIts text repeats so that the archive compresses it.\r";
      ms.push_back(m);
    }
    out.push_back({numbered("0A1B000", p, ".PKT"), pkt::packet_bytes(pkt::header(), ms)});
  }
  return out;
}

// Changes the uncompressed size a member claims while its data stays as it is, so the claim and
// the real length can disagree. The size is stored in up to three places, and all have to agree or
// a reader's view would depend on which one it trusts.
void declare_size(std::string& zip, const std::string& name, std::uint32_t size) {
  const member_data data = find_member_data(zip, name);
  ASSERT_NE(data.offset, std::string::npos) << name;
  for (const std::size_t entry : central_entries(zip)) {
    if (entry_name(zip, entry) != name) continue;
    put32(zip, entry + 24, size);
    put32(zip, get32(zip, entry + 42) + 22, size);  // in the local header
  }
  const std::size_t descriptor = data.offset + data.size;
  // An optional data descriptor follows the data: signature, CRC, compressed size, then the
  // uncompressed size at offset 12. The escape \10 is octal, so that byte is 8.
  if (zip.compare(descriptor, 4, "PK\7\10", 4) == 0) put32(zip, descriptor + 12, size);
}

// Turns a CP437 line into UTF-8 and its CRLF into a plain newline: "abc\r\n" gives "abc\n". A line
// without CRLF gets no newline, so the difference stays visible.
std::string shown(const std::string& line) {
  const bool ends = line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0;
  return cp437::to_utf8(ends ? line.substr(0, line.size() - 2) : line) + (ends ? "\n" : "");
}

// Built on the first call and kept for the rest of the process, so tests share the cost of
// deflating 1 GiB. Only the compressed bytes are held.
const zip_bomb_bundle& zip_bomb() {
  static const zip_bomb_bundle bomb = [] {
    zip_bomb_bundle b;
    b.bomb_size = 1ull << 30;
    std::vector<pkt::message> before;
    for (int i = 0; i < 3; i++) before.push_back(echo("FIDOTEST", numbered("Before the bomb ", i)));
    b.packet = pkt::packet_bytes(pkt::header(), before);
    archive_ptr a = zip_writer(b.bytes, {.deflate = true, .level = 1, .passphrase = {}});
    entry_ptr first = new_entry("1.PKT", AE_IFREG, 0644, static_cast<long long>(b.packet.size()));
    EXPECT_EQ(archive_write_header(a.get(), first.get()), ARCHIVE_OK);
    EXPECT_EQ(archive_write_data(a.get(), b.packet.data(), b.packet.size()),
              static_cast<la_ssize_t>(b.packet.size()));
    entry_ptr bomb = new_entry("BOMB.PKT", AE_IFREG, 0644, static_cast<long long>(b.bomb_size));
    EXPECT_EQ(archive_write_header(a.get(), bomb.get()), ARCHIVE_OK);
    // A packet's header, then zeros, a megabyte at a time.
    std::string piece(1 << 20, '\0');
    const std::string header = pkt::packet_bytes(pkt::header(), {}, false);
    piece.replace(0, header.size(), header);
    // Writes 1024 pieces of 1 MiB, which is exactly the size declared in the entry.
    for (unsigned long long done = 0; done < b.bomb_size; done += piece.size()) {
      EXPECT_EQ(archive_write_data(a.get(), piece.data(), piece.size()),
                static_cast<la_ssize_t>(piece.size()));
      // The header belongs at the start only; left in the piece, it would come back at every
      // megabyte.
      if (done == 0) piece.replace(0, header.size(), std::string(header.size(), '\0'));
    }
    // Closing writes the central directory into b.bytes, so it has to happen before b is returned.
    EXPECT_EQ(archive_write_close(a.get()), ARCHIVE_OK) << archive_error_string(a.get());
    return b;
  }();
  return bomb;
}

// Puts the bytes into a temporary file, which disappears when closed, and rewinds it so that a
// reader starts at the first byte. If no file can be made, f_ stays null and the destructor skips
// the close.
open_bytes::open_bytes(const std::string& bytes) : f_(std::tmpfile()) {
  EXPECT_NE(f_, nullptr);
  if (f_ == nullptr) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f_);
  std::fflush(f_);
  std::rewind(f_);
}

open_bytes::~open_bytes() {
  if (f_ != nullptr) std::fclose(f_);
}

}  // namespace testing_support
