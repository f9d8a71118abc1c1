// floor: the least I/O that Vorn's job needs, with the same safety, as the
// yardstick for Vorn's wall time.
//
//   floor [DIR]     works in DIR, or in the current directory
//
// Each packet (<base>.pkt, any case, larger than 60 bytes, type 2) is read
// whole, once. Its group is found from the masked header; the messages the
// AREAS.BBS filter keeps (found as the reader finds them) are pressed
// together in the read buffer and appended with one write to the group's
// output <first base>.new, which holds the first packet's header. At the end
// every output gets its terminator and is synced, the directory is synced,
// the sources are deleted and the outputs renamed to .pkt. No sorting, no
// screen, no intermediate names.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/base/vorn.h"
#include "app/scan/dirscan.h"
#include "bench/packetscan.h"

namespace {

struct group {
  pktheadertype header;  // the first packet's, as written to the output
  std::string base;      // the first packet's base name: the output's name
  int fd = -1;           // the output, open until the end
  uint64_t bytes = 0;    // written so far
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "floor: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_caseblind(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

// <base>.pkt with a base of 1 to 8 characters, as the scan takes them.
bool packet_name(const std::string& name, std::string& base) {
  const std::size_t dot = name.find('.');
  if (dot == 0 || dot == std::string::npos || dot > 8) return false;
  if (!same_caseblind(name.substr(dot), ".PKT")) return false;
  base = name.substr(0, dot);
  return true;
}

void write_all(int fd, const char* data, std::size_t n, const std::string& name) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) fail(name);
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

// The whole file `name` into `buf`; false when it is not a packet to take.
bool read_packet(const std::string& name, std::vector<char>& buf, std::size_t& n) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(name);
  struct stat st;
  if (::fstat(fd, &st) != 0) fail(name);
  if (!S_ISREG(st.st_mode) || st.st_size <= emptypktsize) {
    ::close(fd);
    return false;
  }
  n = static_cast<std::size_t>(st.st_size);
  if (buf.size() < n) buf.resize(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buf.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) fail(name);
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  n = got;
  pktheadertype h;
  if (n < sizeof h) return false;
  std::memcpy(&h, buf.data(), sizeof h);
  return h.pkttype == 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: floor [DIR]\n");
    return 2;
  }
  if (argc == 2 && ::chdir(argv[1]) != 0) fail(argv[1]);

  // The listing, in the order the file system gives it.
  std::vector<std::string> sources;
  std::string areasbbs;
  {
    ::DIR* d = ::opendir(".");
    if (d == nullptr) fail(".");
    while (const ::dirent* e = ::readdir(d)) {
      std::string base;
      if (packet_name(e->d_name, base)) sources.push_back(e->d_name);
      if (same_caseblind(e->d_name, "AREAS.BBS")) areasbbs = e->d_name;
    }
    ::closedir(d);
  }
  if (!areasbbs.empty()) {
    std::vector<char> buf;
    std::size_t n = 0;
    const int fd = ::open(areasbbs.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(areasbbs);
    char chunk[65536];
    ssize_t r;
    while ((r = ::read(fd, chunk, sizeof chunk)) > 0) buf.insert(buf.end(), chunk, chunk + r);
    ::close(fd);
    n = buf.size();
    scan::load_areas(std::string(buf.data(), n));
  }

  std::vector<group> groups;
  std::unordered_map<uint32_t, std::vector<std::size_t>> by_signature;
  std::vector<std::string> read_sources;
  std::vector<char> buf;
  uint64_t msgs_in = 0, msgs_out = 0;
  for (const std::string& name : sources) {
    std::size_t n = 0;
    if (!read_packet(name, buf, n)) continue;
    pktheadertype h;
    std::memcpy(&h, buf.data(), sizeof h);

    // The group: same signature and the same header outside the mask.
    group* g = nullptr;
    std::vector<std::size_t>& candidates = by_signature[header_signature(h)];
    for (const std::size_t i : candidates) {
      pktheadertype masked = h;
      mask_header(masked, groups[i].header);
      if (std::memcmp(&masked, &groups[i].header, sizeof masked) == 0) g = &groups[i];
    }
    if (g == nullptr) {
      candidates.push_back(groups.size());
      groups.push_back(group{h, name.substr(0, name.find('.')), -1, 0});
      g = &groups.back();
      const std::string out = g->base + ".new";
      g->fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (g->fd < 0) fail(out);
      write_all(g->fd, reinterpret_cast<const char*>(&h), sizeof h, out);
      g->bytes = sizeof h;
    }

    // Kept messages pressed to the front of the buffer; one write.
    char* data = buf.data();
    std::size_t kept = 0;
    scan::messages(data, n, [&](const scan::message& m) {
      msgs_in++;
      if (!scan::kept(data + m.offset, m)) return;
      std::memmove(data + kept, data + m.offset, m.size);
      kept += m.size;
      msgs_out++;
    });
    write_all(g->fd, data, kept, g->base + ".new");
    g->bytes += kept;
    read_sources.push_back(name);
  }

  // Nothing is deleted before every output and its name are on disk.
  for (group& g : groups) {
    write_all(g.fd, reinterpret_cast<const char*>(pktterminator), sizeof pktterminator,
              g.base + ".new");
    g.bytes += sizeof pktterminator;
    if (::fsync(g.fd) != 0 || ::close(g.fd) != 0) fail(g.base + ".new");
  }
  const int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) fail(".");
  ::close(dir);
  for (const std::string& name : read_sources) {
    if (::unlink(name.c_str()) != 0) fail(name);
  }
  // As with Vorn, an output that holds no message keeps its .new name.
  for (const group& g : groups) {
    if (g.bytes <= static_cast<uint64_t>(emptypktsize)) continue;
    if (::rename((g.base + ".new").c_str(), (g.base + ".pkt").c_str()) != 0) fail(g.base + ".new");
  }
  std::printf("floor: %zu packets in %zu groups, %llu messages in, %llu out\n", read_sources.size(),
              groups.size(), static_cast<unsigned long long>(msgs_in),
              static_cast<unsigned long long>(msgs_out));
  return 0;
}
