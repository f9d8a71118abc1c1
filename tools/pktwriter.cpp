/*
 * Turns message fields into packet bytes, writes them to files and parses such files back.
 * Building runs from message_bytes through packet_bytes to write_file, and reading from
 * read_packet to parse_packet. The packet header is copied as raw memory both ways, so the layout
 * of pktheadertype is the file layout, while messages are put together field by field. make_demo
 * drives the building half with a fixed random sequence. No state is kept between calls.
 */
#include "tools/pktwriter.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

namespace pkt {

// The braces zero every field not set below, among them the password and the points, so callers
// change only what should differ.
pktheadertype header() {
  pktheadertype h{};
  h.orignode = 1;
  h.destnode = 2;
  h.year = 2026;
  h.month = 11;  // months count from 0
  h.day = 1;
  h.hour = 10;
  h.baud = 9600;
  h.pkttype = 2;
  h.orignet = 100;
  h.destnet = 200;
  h.origzone = h.origzone2 = 1;
  h.destzone = h.destzone2 = 1;
  h.capabilword = 0x0001;
  h.CWvalcopy = 0x0100;
  return h;
}

namespace {
// Low byte first whatever the host's byte order: 0x0102 becomes 02 01.
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put_string(std::string& out, const std::string& s) {
  out += s;
  out.push_back('\0');
}
}  // namespace

// The order of the writes is the format. Seven 16-bit words make 14 bytes, which is why
// parse_packet looks for the date at offset 14.
std::string message_bytes(const message& m) {
  std::string out;
  put16(out, m.msgtype);
  put16(out, m.orignode);
  put16(out, m.destnode);
  put16(out, m.orignet);
  put16(out, m.destnet);
  put16(out, m.attribute);
  put16(out, m.cost);
  // The zeroed buffer and the limit of 19 keep a NUL at the end. A short date is padded and a long
  // one cut, so the field is 20 bytes either way.
  char datetime[20] = {};
  std::strncpy(datetime, m.date.c_str(), sizeof datetime - 1);
  out.append(datetime, sizeof datetime);
  put_string(out, m.to);
  put_string(out, m.from);
  put_string(out, m.subject);
  // A set text wins even when it is an empty string; area and body are then ignored.
  if (m.text) {
    put_string(out, *m.text);
  } else if (m.area.empty()) {
    put_string(out, m.body);
  } else {
    put_string(out, "AREA:" + m.area + "\r" + m.body);
  }
  return out;
}

std::string packet_bytes(const pktheadertype& h, const std::vector<message>& messages,
                         bool terminator) {
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  for (const message& m : messages) out += message_bytes(m);
  if (terminator) out.append(2, '\0');
  return out;
}

// The stream is closed before it is tested, so an error that shows up only when buffered data is
// flushed also gives false, as does a failed open.
bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  f.close();
  return static_cast<bool>(f);
}

bool write_packet(const std::string& path, const pktheadertype& h,
                  const std::vector<message>& messages) {
  return write_file(path, packet_bytes(h, messages));
}

// Gives nullopt for a short header or a message cut anywhere, dropping the messages already read.
// Data that ends right after a message is accepted with terminated false.
std::optional<parsed_packet> parse_packet(const std::string& bytes) {
  if (bytes.size() < sizeof(pktheadertype)) return std::nullopt;
  parsed_packet p;
  std::memcpy(&p.header, bytes.data(), sizeof p.header);
  std::size_t pos = sizeof(pktheadertype);
  while (pos < bytes.size()) {
    // Must come before the size check below, since the two closing bytes are shorter than a
    // message's fixed part. A message of type 2 starts with 02 00 and isn't mistaken for the end.
    if (bytes.size() - pos >= 2 && bytes[pos] == 0 && bytes[pos + 1] == 0) {
      // Bytes after the two zeros leave terminated false, but the messages are kept.
      p.terminated = pos + 2 == bytes.size();
      return p;
    }
    if (bytes.size() - pos < pktmsgfixedsize) return std::nullopt;
    // Four NUL-terminated strings follow the fixed part.
    std::size_t fields[4];
    std::size_t at = pos + pktmsgfixedsize;
    // Records where to, from, subject and text start, and leaves at on the next message. A default
    // message at 58 has them at 92, 96, 102 and 108.
    for (std::size_t& start : fields) {
      start = at;
      const std::size_t nul = bytes.find('\0', at);
      if (nul == std::string::npos) return std::nullopt;
      at = nul + 1;
    }
    parsed m;
    m.bytes = bytes.substr(pos, at - pos);
    m.date = std::string(bytes.c_str() + pos + 14);
    // A date field without a NUL would run on into the next string, so it is cut to 19 characters.
    if (m.date.size() > 19) m.date.resize(19);
    m.subject = std::string(bytes.c_str() + fields[2]);
    const std::string text(bytes.c_str() + fields[3]);
    if (text.rfind("AREA:", 0) == 0) {
      // The tag ends at CR, LF or byte 1, or with the text if none is there. In "AREA:FIDOTEST\r"
      // the CR is at 13, so 13 - 5 = 8 characters are taken.
      m.area = text.substr(5, text.find_first_of(std::string("\r\n\x01", 3), 5) - 5);
    }
    p.messages.push_back(std::move(m));
    pos = at;
  }
  return p;  // no terminator
}

std::optional<parsed_packet> read_packet(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return parse_packet(bytes);
}

namespace {

// Areas of the demo inbound, busiest first; the last one is not listed in
// AREAS.BBS, so its echomail is dropped.
const char* const demo_areas[] = {"FIDOTEST", "TECHTALK", "LINUX.GENERAL", "LOCALCHAT",
                                  "NETNEWS",  "fido.chat", "RETRO.PC",     "BADAREA"};
// make_demo picks with rng() % 10, so the number of entries and that divisor must change together.
const char* const demo_subjects[] = {"Hello world",     "Re: Hello world", "RE: Kernel 7.2",
                                     "Kernel 7.2",      "Re: 12: Tossers", "Tossers",
                                     "Modem settings",  "re: modem settings",
                                     "Weekly nodelist", "Re: Re: Weekly nodelist"};
const char* const demo_months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const demo_days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Both forms come out 19 characters long, as in "Sun  1 Jan 26 10:00" and "01 Jan 26  10:00:00",
// and so fit the date field uncut. Days stop at 28 to be valid in every month.
std::string demo_date(std::mt19937& rng) {
  char text[32];
  const unsigned day = 1 + rng() % 28, month = rng() % 12, hour = rng() % 24, minute = rng() % 60;
  if (rng() % 10 == 0) {  // the weekday-first form some systems write
    std::snprintf(text, sizeof text, "%s %2u %s 26 %02u:%02u", demo_days[rng() % 7], day,
                  demo_months[month], hour, minute);
  } else {
    std::snprintf(text, sizeof text, "%02u %s 26  %02u:%02u:%02u", day, demo_months[month], hour,
                  minute, static_cast<unsigned>(rng() % 60));
  }
  return text;
}

}  // namespace

bool make_demo(const std::string& dir) {
  // The fixed seed gives the same set on each run. Adding, removing or reordering a draw changes
  // everything drawn after it.
  std::mt19937 rng(1986);
  // Four links: three nodes of net 200 and a point, one with a password.
  pktheadertype links[4] = {header(), header(), header(), header()};
  links[1].orignode = 5;
  std::memcpy(links[2].password, "SECRET", 6);
  links[3].origpoint2 = 7;

  for (int n = 0; n < 36; n++) {
    // The links take turns, so the 36 packets make nine for each.
    pktheadertype h = links[n % 4];
    h.hour = static_cast<uint16_t>(n % 24);  // creation times differ within a group
    h.minute = static_cast<uint16_t>(rng() % 60);
    std::vector<message> messages;
    const unsigned count = 3 + rng() % 40;
    for (unsigned i = 0; i < count; i++) {
      message m;
      // About one message in 30 is netmail. Otherwise two draws of 0 to 7 are averaged, which
      // favours the middle: index 3 comes from sums 6 and 7, 15 of 64 cases, and index 7 only from
      // 14, one case.
      m.area = rng() % 30 == 0 ? "" : demo_areas[(rng() % 8 + rng() % 8) / 2];
      m.subject = demo_subjects[rng() % 10];
      m.date = demo_date(rng);
      m.from = "Point " + std::to_string(rng() % 50);
      m.body = "Message " + std::to_string(n) + "/" + std::to_string(i) + " of the demo.\r" +
               std::string(40 + rng() % 400, 'x') + "\r--- demo\r";
      messages.push_back(std::move(m));
    }
    char name[16];
    std::snprintf(name, sizeof name, "%08x.pkt", static_cast<unsigned>(rng()));
    if (!write_packet(dir + "/" + name, h, messages)) return false;
  }
  // Tags here differ in case from some in the packets (LocalChat, FIDO.CHAT), and one line is
  // split by a tab, so a reader meets these variants.
  const std::string areas_bbs =
      "Demo system areas\r\n"
      "; path            tag             links\r\n"
      "/var/spool/fido/test   FIDOTEST   1:100/1\r\n"
      "/var/spool/fido/tech   TECHTALK   1:100/1\r\n"
      "/var/spool/fido/linux  LINUX.GENERAL\r\n"
      "/var/spool/fido/local  LocalChat  1:100/5\r\n"
      "/var/spool/fido/news\tNETNEWS\r\n"
      "/var/spool/fido/chat   FIDO.CHAT  1:100/1\r\n"
      "/var/spool/fido/retro  RETRO.PC\r\n";
  // Written last: a packet that fails earlier leaves the directory partly filled and without this
  // file.
  return write_file(dir + "/areas.bbs", areas_bbs);
}

}  // namespace pkt
