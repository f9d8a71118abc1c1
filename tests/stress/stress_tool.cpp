// stress_tool: the packet side of the stress driver (tests/stress/stress.sh).
//
//   stress_tool packet PATH FIRST COUNT
//       Writes a packet of COUNT messages, serials FIRST to FIRST+COUNT-1,
//       and prints "FIRST COUNT BYTES".
//   stress_tool writer INBOUND SECONDS FIRST LOG [SEED [HOOK]]
//       Acts as a mailer for SECONDS seconds: writes each packet under a
//       temporary name (.dt) in INBOUND, renames it into NNNNNNNN.pkt,
//       appends "NAME FIRST COUNT BYTES" to LOG, runs the shell command HOOK
//       (the after-packet hook, which must return at once), waits a random
//       short while (0 to 120 ms) and goes on.
//   stress_tool sample DIR STOPFILE OUTFILE CAP
//       Sums the sizes of the files in DIR every 10 ms until STOPFILE exists;
//       writes the largest sum to OUTFILE (on every new largest, so a reader
//       always finds the figure). When the sum passes CAP bytes it creates
//       STOPFILE.cap so the driver stops feeding a directory that runs away.
//   stress_tool check DIR DELIVERED
//       Counts the messages of every file in DIR by serial against the
//       packets listed in DELIVERED (lines "NAME FIRST COUNT BYTES"): each
//       delivered message must be in the *.pkt files exactly once, byte for
//       byte as it was sent. Prints the figures; exit 0 when nothing is lost,
//       duplicated or altered, 1 otherwise.
//
// Every message is a function of its serial alone, so the checker can tell a
// copy from a message that changed on the way.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/packetscan.h"
#include "tools/pktwriter.h"

namespace {

namespace fs = std::filesystem;

// The text mark that carries a message's serial.
constexpr char serial_mark[] = "\rSerial: ";

const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

pkt::message message_of(uint64_t serial) {
  pkt::message m;
  // A mix of netmail and echomail in a few areas, subjects that sort
  // differently from the serials, some replies.
  if (serial % 5 != 0) m.area = "STRESS." + std::to_string(serial % 7);
  const uint64_t topic = (serial * 2654435761u) % 97;
  m.subject = (serial % 3 == 0 ? "Re: " : "") + std::string("Topic ") + std::to_string(topic);
  char date[32];
  std::snprintf(date, sizeof date, "%02u %s %02u  %02u:%02u:%02u",
                static_cast<unsigned>(1 + serial % 28), months[serial % 12],
                static_cast<unsigned>(90 + serial % 10), static_cast<unsigned>(serial % 24),
                static_cast<unsigned>(serial / 24 % 60), static_cast<unsigned>(serial / 7 % 60));
  m.date = date;
  m.from = "Stress " + std::to_string(serial % 11);
  m.to = serial % 5 == 0 ? "Sysop" : "All";
  // 100 to 1500 bytes of text, ending with the serial line.
  std::string body = "Stress message.\r";
  const std::size_t filler = 100 + (serial * 7919) % 1400;
  while (body.size() < filler) body += "The quick brown fox jumps over the lazy dog. ";
  body.resize(filler);
  m.body = body + serial_mark + std::to_string(serial) + "\r";
  m.orignode = static_cast<uint16_t>(1 + serial % 4);
  m.destnode = 2;
  m.orignet = m.destnet = 5020;
  return m;
}

// The header of a packet, one of three links chosen by its first serial: the
// packets of a link make one group.
pktheadertype header_of(uint64_t first) {
  pktheadertype h = pkt::header();
  const unsigned link = static_cast<unsigned>(first % 3);
  h.origzone = h.origzone2 = h.destzone = h.destzone2 = 2;
  h.orignet = h.destnet = 5020;
  h.orignode = static_cast<uint16_t>(10 + link);
  h.destnode = 2;
  h.minute = static_cast<uint16_t>(first % 60);
  h.second = static_cast<uint16_t>(first / 60 % 60);
  return h;
}

std::string packet_of(uint64_t first, uint64_t count) {
  std::vector<pkt::message> messages;
  for (uint64_t s = first; s < first + count; s++) messages.push_back(message_of(s));
  return pkt::packet_bytes(header_of(first), messages);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool append_line(const std::string& path, const std::string& line) {
  std::ofstream out(path, std::ios::app);
  out << line << '\n';
  out.close();
  return static_cast<bool>(out);
}

int cmd_packet(int argc, char** argv) {
  if (argc != 5) return 2;
  const uint64_t first = std::strtoull(argv[3], nullptr, 10);
  const uint64_t count = std::strtoull(argv[4], nullptr, 10);
  const std::string bytes = packet_of(first, count);
  if (!pkt::write_file(argv[2], bytes)) {
    std::fprintf(stderr, "stress_tool: cannot write %s\n", argv[2]);
    return 1;
  }
  std::printf("%llu %llu %zu\n", static_cast<unsigned long long>(first),
              static_cast<unsigned long long>(count), bytes.size());
  return 0;
}

int cmd_writer(int argc, char** argv) {
  if (argc < 6 || argc > 8) return 2;
  const fs::path inbound = argv[2];
  const double seconds = std::strtod(argv[3], nullptr);
  uint64_t serial = std::strtoull(argv[4], nullptr, 10);
  const std::string log = argv[5];
  std::mt19937_64 random(argc >= 7 ? std::strtoull(argv[6], nullptr, 10) : 1);
  const char* hook = argc == 8 ? argv[7] : nullptr;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t number = serial;
  while (std::chrono::steady_clock::now() < end) {
    const uint64_t count = 1 + random() % 30;
    char name[32];
    std::snprintf(name, sizeof name, "%08llx", static_cast<unsigned long long>(number++));
    const fs::path temporary = inbound / (std::string(name) + ".dt");
    const fs::path final_name = inbound / (std::string(name) + ".pkt");
    const std::string bytes = packet_of(serial, count);
    if (!pkt::write_file(temporary.string(), bytes)) {
      std::fprintf(stderr, "stress_tool: cannot write %s\n", temporary.c_str());
      return 1;
    }
    std::error_code ec;
    fs::rename(temporary, final_name, ec);
    if (ec) {
      std::fprintf(stderr, "stress_tool: cannot rename %s: %s\n", temporary.c_str(),
                   ec.message().c_str());
      return 1;
    }
    if (!append_line(log, std::string(name) + ".pkt " + std::to_string(serial) + " " +
                              std::to_string(count) + " " + std::to_string(bytes.size()))) {
      std::fprintf(stderr, "stress_tool: cannot write %s\n", log.c_str());
      return 1;
    }
    serial += count;
    if (hook != nullptr && std::system(hook) != 0) {
      std::fprintf(stderr, "stress_tool: the hook failed\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 121));
  }
  return 0;
}

int cmd_sample(int argc, char** argv) {
  if (argc != 6) return 2;
  const fs::path dir = argv[2], stopfile = argv[3];
  const std::string outfile = argv[4];
  const uint64_t cap = std::strtoull(argv[5], nullptr, 10);
  uint64_t largest = 0;
  bool capped = false;
  for (;;) {
    const bool last = fs::exists(stopfile);
    uint64_t sum = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code size_ec;
      const uintmax_t size = it->symlink_status(size_ec).type() == fs::file_type::regular
                                 ? fs::file_size(it->path(), size_ec)
                                 : 0;
      if (!size_ec) sum += size;  // a file gone between listing and stat adds nothing
    }
    if (sum > largest) {
      largest = sum;
      std::ofstream(outfile, std::ios::trunc) << largest << '\n';
    }
    if (!capped && cap > 0 && sum > cap) {
      capped = true;
      std::ofstream(stopfile.string() + ".cap") << sum << '\n';
    }
    if (last) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ofstream(outfile, std::ios::trunc) << largest << '\n';
  return 0;
}

// The serial of a message, from the mark in its text; false when it has none.
bool serial_of(const char* msg, const scan::message& m, uint64_t& serial) {
  const char* text = msg + m.text;
  const char* mark = std::strstr(text, serial_mark);
  if (mark == nullptr) return false;
  char* end = nullptr;
  serial = std::strtoull(mark + std::strlen(serial_mark), &end, 10);
  return end != mark + std::strlen(serial_mark);
}

int cmd_check(int argc, char** argv) {
  if (argc != 4) return 2;
  const fs::path dir = argv[2];
  // serial -> copies found in outputs; -1 marks "not delivered".
  std::map<uint64_t, int64_t> in_outputs;
  uint64_t delivered_packets = 0, delivered_messages = 0, delivered_bytes = 0;
  {
    std::ifstream in(argv[3]);
    std::string name;
    unsigned long long first, count, bytes;
    while (in >> name >> first >> count >> bytes) {
      delivered_packets++;
      delivered_bytes += bytes;
      for (uint64_t s = first; s < first + count; s++) {
        if (in_outputs.emplace(s, 0).second) delivered_messages++;
      }
    }
  }
  uint64_t output_files = 0, output_messages = 0, foreign = 0, altered = 0;
  uint64_t leftover_files = 0, leftover_messages = 0, other_files = 0;
  std::string leftover_names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    std::string ext = e.path().extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!e.is_regular_file()) {
      other_files++;
      continue;
    }
    const std::string bytes = read_file(e.path());
    const bool output = ext == ".pkt";
    uint64_t found = 0;
    scan::messages(bytes.data(), bytes.size(), [&](const scan::message& m) {
      const char* msg = bytes.data() + m.offset;
      found++;
      if (!output) return;
      output_messages++;
      uint64_t serial = 0;
      auto it = serial_of(msg, m, serial) ? in_outputs.find(serial) : in_outputs.end();
      if (it == in_outputs.end()) {
        foreign++;
        return;
      }
      if (pkt::message_bytes(message_of(serial)) != std::string(msg, m.size)) altered++;
      it->second++;
    });
    if (output) {
      output_files++;
    } else {
      leftover_files++;
      leftover_messages += found;
      if (leftover_names.size() < 200) leftover_names += " " + name;
    }
  }
  uint64_t lost = 0, duplicated = 0;
  for (const auto& [serial, copies] : in_outputs) {
    if (copies == 0) lost++;
    if (copies > 1) duplicated += static_cast<uint64_t>(copies - 1);
  }
  std::printf("packets delivered: %llu (%llu bytes)\n",
              static_cast<unsigned long long>(delivered_packets),
              static_cast<unsigned long long>(delivered_bytes));
  std::printf("messages: %llu delivered, %llu in %llu output packets\n",
              static_cast<unsigned long long>(delivered_messages),
              static_cast<unsigned long long>(output_messages),
              static_cast<unsigned long long>(output_files));
  std::printf("lost: %llu\nduplicated: %llu\n", static_cast<unsigned long long>(lost),
              static_cast<unsigned long long>(duplicated));
  std::printf("altered: %llu, foreign: %llu\n", static_cast<unsigned long long>(altered),
              static_cast<unsigned long long>(foreign));
  std::printf("leftovers: %llu files holding %llu messages%s%s; %llu other entries\n",
              static_cast<unsigned long long>(leftover_files),
              static_cast<unsigned long long>(leftover_messages),
              leftover_names.empty() ? "" : ":", leftover_names.c_str(),
              static_cast<unsigned long long>(other_files));
  return lost == 0 && duplicated == 0 && altered == 0 && foreign == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  int rc = 2;
  if (command == "packet") rc = cmd_packet(argc, argv);
  if (command == "writer") rc = cmd_writer(argc, argv);
  if (command == "sample") rc = cmd_sample(argc, argv);
  if (command == "check") rc = cmd_check(argc, argv);
  if (rc == 2) {
    std::fprintf(stderr,
                 "usage: stress_tool packet PATH FIRST COUNT\n"
                 "       stress_tool writer INBOUND SECONDS FIRST LOG [SEED [HOOK]]\n"
                 "       stress_tool sample DIR STOPFILE OUTFILE CAP\n"
                 "       stress_tool check DIR DELIVERED\n");
  }
  return rc;
}
