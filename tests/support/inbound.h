// The files of an inbound directory for end-to-end tests: writing packets
// into it and reading back what a run left there.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "tools/pktwriter.h"

namespace testing_support {

// The bytes of a file; empty when it cannot be read.
std::string contents(const std::filesystem::path& p);

// The names in `dir` but those beginning with a dot, in the order the
// directory lists them.
std::vector<std::string> listing(const std::string& dir);

// The same names sorted.
std::vector<std::string> sorted_listing(const std::string& dir);

// Gives the files `names` of `dir` modification times one second apart,
// names[0] the oldest and all of them in the past: the order in which a run
// takes them.
void set_ages(const std::string& dir, const std::vector<std::string>& names);

// Every entry of `dir`: its bytes and its modification time to the
// nanosecond.
std::map<std::string, std::tuple<std::string, long, long>> snapshot(const std::string& dir);

// Every file of listing(dir) with its bytes.
std::map<std::string, std::string> files(const std::string& dir);

// `prefix`, the number `i` in decimal, then `suffix`: "P12.PKT". (Built by
// appending: GCC 12 reports a false -Wrestrict overlap inside the standard
// library for a literal added to a temporary string.)
std::string numbered(std::string prefix, long i, const std::string& suffix = "");

// ASCII letters in upper case.
std::string upper(std::string s);

// A name ending in ".PKT", in any case.
bool is_packet_name(const std::string& name);

// An echomail message of `area`.
pkt::message echo(const std::string& area, const std::string& subject,
                  const std::string& date = "01 Jan 86  02:34:56");

// Writes packet file `path` of `messages` under `h`, and counts each message
// in `sent`.
void put_packet(const std::string& path, const pktheadertype& h,
                const std::vector<pkt::message>& messages, std::map<std::string, int>& sent);

// Every message in the packet files of `dir`, with how often each occurs;
// each of them must be a whole packet.
std::map<std::string, int> messages_in_packets(const std::string& dir);

// Where the packed message starting at `pos` of a packet file's bytes ends:
// after its fixed part and its four NUL-terminated strings; npos when the
// bytes end first.
std::size_t message_end(const std::string& bytes, std::size_t pos);

// The whole packed messages at the front of a packet file's bytes, which
// may be cut short or damaged: the walk stops at the first that is not.
std::vector<std::string> whole_messages(const std::string& bytes);

// Every message of `sent` in `found` as often as `sent` counts it (once,
// for mail sent once), and nothing else: a test's failure names each
// message lost or doubled.
void expect_each_once(const std::map<std::string, int>& sent,
                      const std::map<std::string, int>& found);

// Writes `late` into packet file `path`, `size` bytes long, in place of its
// terminator, and the terminator after it: a mailer adding to a packet
// under the run's feet. Each step is checked with the test's assertions.
void append_message(const std::string& path, std::size_t size, const pkt::message& late);

}  // namespace testing_support
