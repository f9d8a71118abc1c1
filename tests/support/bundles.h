// Bundles (ZIP archives of packets, as a mailer receives them) for tests:
// written with libarchive's writer, member by member, or with Debian's zip
// over packet files; and the hostile ones a node may be sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "app/bundles/bundlearchive.h"

namespace testing_support {

enum class member_kind { file, symlink, directory, device };

struct bundle_member {
  std::string name;   // as stored in the archive, separators and all
  std::string bytes;  // the file's bytes; a symbolic link's target
  member_kind kind = member_kind::file;
};

struct zip_options {
  bool deflate = true;  // false: the members are stored as they are
  int level = 6;        // deflate's level, 1 (fastest) to 9
  // Not empty: every member is encrypted with it (traditional zip
  // encryption; libarchive takes it for the whole archive).
  std::string passphrase = {};
};

// The bytes of a ZIP archive of `members`, in their order. A device member
// is written as a regular file whose central directory entry then gets a
// character device's mode, as a Unix zip would record one. Fails the
// calling test (and returns "") when libarchive refuses a member.
std::string zip_bytes(const std::vector<bundle_member>& members, const zip_options& options = {});

// Runs Debian's `zip -j -q bundle files...` (the paths of `files` dropped
// from the member names) and says whether it succeeded.
bool debian_zip(const std::string& bundle, const std::vector<std::string>& files);

// `count` packet members "1.PKT", "2.PKT", ... of `messages` echomail
// messages each, subjects `tag`, the packet's number and the message's;
// each message counted in `sent`.
std::vector<bundle_member> packet_members(const std::string& tag, int count, int messages,
                                          std::map<std::string, int>& sent);

// Every message of the packet members `packets`, counted in `sent`.
void count_messages(const std::vector<bundle_member>& packets, std::map<std::string, int>& sent);

// The packets of the LHA bundle tests/data/0000abcd.fr0, as they were
// written before jlha-utils packed them (lh5) into it, in its order.
std::vector<bundle_member> lha_fixture_packets();

// The regular file members of the bundle `bytes` (ZIP or LHA), read back
// with libarchive's reader, in their order. Fails the calling test when
// the archive cannot be read to its end.
std::vector<bundle_member> bundle_contents(const std::string& bytes);

// The offset of the first byte of member `name`'s stored (compressed) data
// in the archive `zip`, and how many bytes it has; npos when there is no
// such member. Flipping one of them damages that member alone.
struct member_data {
  std::size_t offset = std::string::npos;
  std::size_t size = 0;
};
member_data find_member_data(const std::string& zip, const std::string& name);

// How a line the program writes (CP437, "\r\n" at its end) reads in a
// run's transcript: UTF-8, "\n" at its end.
std::string shown(const std::string& line);

// Makes member `name` of `zip` declare `size` bytes unpacked, whatever it
// holds: in its local header, its central directory entry and its data
// descriptor.
void declare_size(std::string& zip, const std::string& name, std::uint32_t size);

// The zip bomb: a packet member "1.PKT" (`packet`, whole, of a few
// messages), then "BOMB.PKT", a packet header followed by zeros to
// `bomb_size` bytes (1 GiB, over the 10^9 byte limit), deflated at the
// fastest level: `bytes` is under 5 MB. Made once per test process, at the
// first call (about two seconds).
struct zip_bomb_bundle {
  std::string bytes;
  std::string packet;  // the bytes of 1.PKT
  unsigned long long bomb_size = 0;
};
const zip_bomb_bundle& zip_bomb();

// An archive's bytes in an open file, as the unpack phase holds a bundle;
// closed at the end of the test.
class open_bytes {
 public:
  explicit open_bytes(const std::string& bytes);
  ~open_bytes();
  open_bytes(const open_bytes&) = delete;
  open_bytes& operator=(const open_bytes&) = delete;
  std::FILE* get() const { return f_; }

 private:
  std::FILE* f_;
};

// A member's bytes as they are inflated.
struct string_sink : bundle::sink {
  std::string bytes;
  bool put(const void* data, std::size_t n) override {
    bytes.append(static_cast<const char*>(data), n);
    return true;
  }
};

}  // namespace testing_support
