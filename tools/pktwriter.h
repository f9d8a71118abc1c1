// Builds and parses packet files for tests, the demo and benchmarks.
//
// A packet is the 58-byte header, packed messages and a two-byte terminator.
// Messages are built from fields; `text` is the whole message text when set,
// otherwise it is "AREA:<area>\r" (echomail, when `area` is not empty)
// followed by `body`.
//
// A tosser refuses a message whose to or from is over 35 bytes, whose
// subject is over 71, or whose date is shorter than 19 characters, and Vorn
// keeps such a message out of its outputs: make one only on purpose.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/base/vorn.h"

namespace pkt {

struct message {
  std::string area;                            // empty: netmail
  std::string subject = "Hello";
  std::string date = "01 Jan 86  02:34:56";    // DateTime text, 19 chars
  std::string from = "Sysop";
  std::string to = "All";
  std::string body = "Text of the message.\r";
  std::optional<std::string> text;             // whole text, overrides area and body
  uint16_t msgtype = 2;
  uint16_t orignode = 1, destnode = 2, orignet = 100, destnet = 200;
  uint16_t attribute = 0, cost = 0;
};

// A header with plausible addresses (1:100/1 to 1:200/2), type 2, created
// 2026-12-01 10:00:00 at 9600 baud.
pktheadertype header();

// The packed bytes of one message.
std::string message_bytes(const message& m);
// Header, messages and (unless `terminator` is false) the terminator.
std::string packet_bytes(const pktheadertype& h, const std::vector<message>& messages,
                         bool terminator = true);
// Writes bytes to a file; false on failure.
bool write_file(const std::string& path, const std::string& bytes);
bool write_packet(const std::string& path, const pktheadertype& h,
                  const std::vector<message>& messages);

// A message as found in a packet file.
struct parsed {
  std::string bytes;    // the packed message, fixed part through the text's NUL
  std::string area;     // tag after "AREA:" to the end of its line; "" for netmail
  std::string subject;  // as stored
  std::string date;     // DateTime text
};
struct parsed_packet {
  pktheadertype header{};
  std::vector<parsed> messages;
  bool terminated = false;  // ended with the two zero bytes
};
// Parses a well-formed packet file (messages back to back from offset 58).
std::optional<parsed_packet> read_packet(const std::string& path);
std::optional<parsed_packet> parse_packet(const std::string& bytes);

// Makes a sample inbound directory: packets in several groups, an AREAS.BBS.
bool make_demo(const std::string& dir);

}  // namespace pkt
