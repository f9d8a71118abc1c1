/*
 * Writes packets into a directory and reads back what a run left there, so that mail can be
 * compared as a multiset of messages. put_packet counts each message under its packed bytes,
 * messages_in_packets builds the same kind of map from the files it finds, and expect_each_once
 * compares the two. For bytes that may be cut short, whole_messages walks them with message_end
 * instead of going through the packet reader.
 */
#include "tests/support/inbound.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

namespace testing_support {

std::string contents(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  closedir(d);
  return names;
}

std::vector<std::string> sorted_listing(const std::string& dir) {
  std::vector<std::string> names = listing(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, std::string> files(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const std::string& name : listing(dir)) {
    out[name] = contents(std::filesystem::path(dir) / name);
  }
  return out;
}

// Unlike listing, this takes in names that begin with a dot.
std::map<std::string, std::tuple<std::string, long, long>> snapshot(const std::string& dir) {
  std::map<std::string, std::tuple<std::string, long, long>> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    struct stat st;
    EXPECT_EQ(lstat(e.path().c_str(), &st), 0);
    out[e.path().filename().string()] = {contents(e.path()), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  }
  return out;
}

void set_ages(const std::string& dir, const std::vector<std::string>& names) {
  // The clock is read once, so the gaps are exact: names[0] is 3600 seconds old, names[2] 3598.
  // The times stay in the past for up to 3600 names.
  const auto now = std::filesystem::file_time_type::clock::now();
  for (std::size_t i = 0; i < names.size(); i++) {
    std::filesystem::last_write_time(
        std::filesystem::path(dir) / names[i],
        now - std::chrono::hours(1) + std::chrono::seconds(static_cast<long>(i)));
  }
}

std::string numbered(std::string prefix, long i, const std::string& suffix) {
  prefix += std::to_string(i);
  prefix += suffix;
  return prefix;
}

std::string upper(std::string s) {
  for (char& c : s) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return s;
}

bool is_packet_name(const std::string& name) {
  return name.size() > 4 && upper(name.substr(name.size() - 4)) == ".PKT";
}

pkt::message echo(const std::string& area, const std::string& subject, const std::string& date) {
  pkt::message m;
  m.area = area;
  m.subject = subject;
  m.date = date;
  return m;
}

void put_packet(const std::string& path, const pktheadertype& h,
                const std::vector<pkt::message>& messages, std::map<std::string, int>& sent) {
  EXPECT_TRUE(pkt::write_packet(path, h, messages)) << path;
  for (const pkt::message& m : messages) sent[pkt::message_bytes(m)]++;
}

std::map<std::string, int> messages_in_packets(const std::string& dir) {
  std::map<std::string, int> out;
  for (const std::string& name : listing(dir)) {
    if (!is_packet_name(name)) continue;
    const auto p = pkt::read_packet(dir + "/" + name);
    // A packet that parses but lacks its terminator fails the test, yet its messages are still
    // counted below.
    EXPECT_TRUE(p && p->terminated) << name << " is not a whole packet";
    if (!p) continue;
    for (const pkt::parsed& m : p->messages) out[m.bytes]++;
  }
  return out;
}

std::size_t message_end(const std::string& bytes, std::size_t pos) {
  std::size_t end = pos + pktmsgfixedsize;
  // Each pass steps just past one NUL, so an empty string takes a single byte. Once find gives
  // npos the loop ends, and npos is what the caller gets.
  for (int nul = 0; nul < 4 && end != std::string::npos; nul++) {
    end = bytes.find('\0', end);
    if (end != std::string::npos) end++;
  }
  return end;
}

std::vector<std::string> whole_messages(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t pos = pktheadersize;
  // The terminator's zero byte ends the walk, as does a rest too short for the fixed part; bytes
  // shorter than a packet header give an empty list.
  while (pos + pktmsgfixedsize <= bytes.size() && bytes[pos] == 2) {
    const std::size_t end = message_end(bytes, pos);
    if (end == std::string::npos) break;
    out.push_back(bytes.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

void expect_each_once(const std::map<std::string, int>& sent,
                      const std::map<std::string, int>& found) {
  for (const auto& [bytes, n] : sent) {
    const auto it = found.find(bytes);
    EXPECT_EQ(it == found.end() ? 0 : it->second, n) << "message " << bytes.substr(34, 40);
  }
  // The loop has looked up every sent message, so if all were found, equal sizes leave no room for
  // a message that was not sent.
  EXPECT_EQ(found.size(), sent.size());
}

void append_message(const std::string& path, std::size_t size, const pkt::message& late) {
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  // With `size` 100 and a 40-byte message, 42 bytes go in at offset 98 and the file ends at 140;
  // what comes before the old terminator is untouched.
  const std::string tail = pkt::message_bytes(late) + std::string(2, '\0');
  EXPECT_EQ(pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size) - 2),
            static_cast<ssize_t>(tail.size()));
  close(fd);
}

}  // namespace testing_support
