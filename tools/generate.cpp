/*
 * Builds a reproducible set of FidoNet mail packets plus an areas.bbs that lists most of the areas
 * used in them. A world is drawn first from the seed (areas, threads, links, a block of text), and
 * messages are then assembled from it one at a time into a packet buffer that is written to disk.
 * World, message and packet code draw from the same dice, so adding, removing or reordering a draw
 * changes what comes after it for a given seed. The report is filled in as files are written, so a
 * failed write leaves it partial and the earlier files in place. A single packet can also be built
 * in memory, without touching the disk.
 */
#include "tools/generate.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <random>
#include <set>
#include <vector>

#include "app/base/vorn.h"
#include "tools/pktwriter.h"

namespace gen {
namespace {

// The standard fixes mt19937_64's output exactly; the transforms below are
// ours, so a seed gives the same set whatever standard library builds it.
class dice {
 public:
  explicit dice(uint64_t seed) : engine_(seed) {}
  // Gives 0 to n - 1 by remainder; n must not be 0. Each call uses up one engine output.
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(engine_() % n); }
  // Keeps the top 53 bits, as many as a double's mantissa holds, and scales them by 2^-53. The
  // result lies in [0, 1) and never reaches 1, which body_size relies on.
  double unit() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
  bool chance(double p) { return unit() < p; }
  double normal() {
    // Box-Muller: two uniform draws make one standard normal value. unit() can return 0, whose
    // logarithm is minus infinity, hence the floor on u1.
    double u1 = unit();
    if (u1 < 1e-300) u1 = 1e-300;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * unit());
  }
  template <class T>
  void shuffle(std::vector<T>& v) {
    // Fisher-Yates from the back: slot i - 1 swaps with one of the first i slots, itself included.
    // Vectors of zero or one element use no draws.
    for (std::size_t i = v.size(); i > 1; i--)
      std::swap(v[i - 1], v[below(static_cast<uint32_t>(i))]);
  }

 private:
  std::mt19937_64 engine_;
};

// Picks index k with weight 1 / (k + 1)^s: a few busy items, a long quiet tail.
class zipf {
 public:
  // cdf_ holds running sums that are not normalised; pick scales by the last one instead. For n =
  // 3 and s = 1 it is 1, 1.5, 1.833. n must be at least 1, as pick reads back().
  zipf(std::size_t n, double s) : cdf_(n) {
    double total = 0;
    for (std::size_t k = 0; k < n; k++)
      cdf_[k] = total += 1.0 / std::pow(static_cast<double>(k + 1), s);
  }
  uint32_t pick(dice& d) const {
    const double u = d.unit() * cdf_.back();
    // The first sum above u is the pick. With the sums 1, 1.5, 1.833 and a unit() of 0.6, u is 1.1
    // and the index is 1. The min guards against rounding that makes u equal to the total, where
    // upper_bound returns end().
    const auto it = std::upper_bound(cdf_.begin(), cdf_.end(), u);
    return static_cast<uint32_t>(std::min<std::size_t>(it - cdf_.begin(), cdf_.size() - 1));
  }

 private:
  std::vector<double> cdf_;
};

// Bytes from 0x80 up are CP437, as the CHRS line of each message declares. The table's length sets
// the range of the draws, so adding or removing a word changes the text a seed produces. "point"
// stands here twice and is drawn twice as often as a word listed once.
const char* const words[] = {
    "the",
    "a",
    "and",
    "of",
    "to",
    "in",
    "is",
    "it",
    "that",
    "for",
    "you",
    "was",
    "on",
    "with",
    "as",
    "have",
    "be",
    "at",
    "this",
    "but",
    "not",
    "by",
    "from",
    "or",
    "they",
    "we",
    "there",
    "can",
    "an",
    "which",
    "if",
    "do",
    "will",
    "my",
    "one",
    "all",
    "would",
    "so",
    "what",
    "up",
    "out",
    "about",
    "just",
    "when",
    "your",
    "more",
    "no",
    "time",
    "modem",
    "node",
    "point",
    "echo",
    "mail",
    "packet",
    "tosser",
    "mailer",
    "nodelist",
    "sysop",
    "BBS",
    "board",
    "line",
    "call",
    "poll",
    "hub",
    "kernel",
    "driver",
    "disk",
    "drive",
    "memory",
    "screen",
    "keyboard",
    "printer",
    "program",
    "compiler",
    "source",
    "patch",
    "version",
    "release",
    "bug",
    "fix",
    "config",
    "setup",
    "install",
    "upgrade",
    "network",
    "server",
    "client",
    "router",
    "think",
    "know",
    "really",
    "still",
    "again",
    "maybe",
    "sure",
    "thanks",
    "problem",
    "question",
    "answer",
    "reason",
    "idea",
    "point",
    "way",
    "thing",
    "weekend",
    "evening",
    "morning",
    "night",
    "summer",
    "winter",
    "week",
    "year",
    "works",
    "worked",
    "running",
    "crashed",
    "fixed",
    "tried",
    "found",
    "lost",
    "old",
    "new",
    "fast",
    "slow",
    "good",
    "bad",
    "better",
    "worse",
    "here",
    "now",
    "then",
    "only",
    "also",
    "very",
    "much",
    "some",
    "M\x81ller",
    "K\x94ln",
    ("Stra\xE1"
     "e"),  // two literals, so that the escape ends before the e
    "gr\x81n",
    "caf\x82",
    "na\x8Bve",
    "\x84rger",
    "sch\x94n",
};
constexpr uint32_t wordcount = sizeof words / sizeof *words;

// person() and make_corpus() draw with a literal 24, so both name tables must keep at least 24
// entries.
const char* const first_names[] = {"Alan",  "Barbara", "Carl",  "Dieter", "Elena",  "Frank",
                                   "Greta", "Hans",    "Irene", "Jan",    "Karin",  "Lars",
                                   "Maria", "Nils",    "Olga",  "Peter",  "Rosa",   "Sven",
                                   "Tanja", "Ulrich",  "Vera",  "Walter", "Yvonne", "Zoltan"};
const char* const last_names[] = {"Andersen", "Becker", "Castro", "Dvorak", "Eriksson", "Fischer",
                                  "Gruber",   "Horvat", "Ivanov", "Jensen", "Kowalski", "Lindqvist",
                                  "Meyer",    "Novak",  "Olsen",  "Petrov", "Quist",    "Rossi",
                                  "Schmidt",  "Tanaka", "Urban",  "Vogel",  "Weber",    "Young"};
const char* const area_prefixes[] = {"FIDO",   "LINUX",  "RETRO", "NET",  "TECH",  "HAM",
                                     "DOS",    "OS2",    "AMIGA", "CHAT", "SF",    "BOOKS",
                                     "MUSIC",  "FOOD",   "GAMES", "BBS",  "MODEM", "INET",
                                     "PYTHON", "C_ECHO", "R50",   "SU",   "Z2",    "EUR"};
const char* const area_suffixes[] = {"GENERAL",  "CHAT",     "HELP", "NEWS",  "SUPPORT", "DEV",
                                     "TALK",     "ANNOUNCE", "TEST", "MISC",  "PROG",    "HARDWARE",
                                     "SOFTWARE", "LOCAL",    "INTL", "SALES", "SYSOP",   "ADMIN"};
const char* const netmail_subjects[] = {"Routing",         "Your nodelist entry", "Poll schedule",
                                        "Password change", "Echo link request",   "Areafix",
                                        "File request",    "Test message",        "Hello"};
const char* const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const uint16_t bauds[] = {0, 2400, 9600, 14400, 19200, 28800, 33600};

constexpr int64_t first_day = 20089;  // 2025-01-01, in days since 1970-01-01
constexpr uint32_t set_days = 180;    // dates spread over half a year
constexpr uint16_t our_net = 200, our_node = 2;

// Year, month (1..12) and day of a day count since 1970-01-01.
void civil(int64_t z, int& y, unsigned& m, unsigned& d) {
  // Moves the origin to 0000-03-01, so that a leap day falls at the end of the counted year. Day
  // 20089 becomes 739557: era 5, day of era 9072, year of era 24, day of year 306 counted from 1
  // March, month 10 counted from March. That gives day 1, month 1 and, with the year added for
  // January and February, 2025.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yoe) + static_cast<int>(era) * 400 + (m <= 2 ? 1 : 0);
}

// Low byte first, whatever the host's byte order: 0x0101 gives 01 01, and 2 gives 02 00.
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// A link that sends us packets, and the header its packets carry.
struct link {
  pktheadertype header;
  uint16_t net, node, point;
};

// Everything drawn once per set: areas, subjects, names, text.
class world {
 public:
  // areacount must lie between 1 and 432, the number of prefix and suffix pairs, because
  // area_traffic is sized by it while its picks index tags and subjects. The areas must be drawn
  // before the corpus to keep a seed's output; make_links draws nothing.
  world(uint64_t seed, uint32_t areacount, uint32_t groups)
      : d(seed), area_traffic(areacount, 1.0), thread_pick(24, 1.1) {
    make_areas(areacount);
    make_links(groups);
    make_corpus();
  }

  // Declared first and public: the constructor's helpers, the message code and generate() all
  // advance this one engine.
  dice d;
  // tags, lowercase, listed and subjects run in parallel, one entry per area. A lower index means
  // more traffic, since area_traffic favours the front.
  std::vector<std::string> tags;                   // as AREAS.BBS lists them, upper case
  std::vector<bool> lowercase;                     // messages write the tag in lower case
  std::vector<bool> listed;                        // listed in AREAS.BBS
  std::vector<std::vector<std::string>> subjects;  // threads of each area
  std::vector<link> links;
  std::string corpus;  // lines of text, CR ended, never a NUL
  zipf area_traffic;
  zipf thread_pick;

  // Appends one message of `l`, dated near `packet_day`; true for netmail.
  bool append_message(std::string& out, const link& l, int64_t packet_day, uint64_t serial);

 private:
  void make_areas(uint32_t count);
  void make_links(uint32_t groups);
  void make_corpus();
  std::string phrase(uint32_t min_words, uint32_t max_words);
  std::string person() {
    return std::string(first_names[d.below(24)]) + " " + last_names[d.below(24)];
  }
  uint32_t body_size();
  void append_date(std::string& out, int64_t day);
};

// Takes min_words to max_words words, both ends included; max_words must not be below min_words.
// Only an ASCII first letter is capitalised, so a word that starts with a CP437 byte stays as it
// is.
std::string world::phrase(uint32_t min_words, uint32_t max_words) {
  const uint32_t n = min_words + d.below(max_words - min_words + 1);
  std::string s;
  for (uint32_t i = 0; i < n; i++) {
    if (i > 0) s += ' ';
    s += words[d.below(wordcount)];
  }
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

void world::make_areas(uint32_t count) {
  std::vector<std::string> all;
  for (const char* p : area_prefixes) {
    for (const char* s : area_suffixes) all.push_back(std::string(p) + "." + s);
  }
  // The shuffle decides which tags are used and also which are busy, as the position becomes the
  // traffic rank.
  d.shuffle(all);
  tags.assign(all.begin(), all.begin() + std::min<std::size_t>(count, all.size()));
  for (std::size_t i = 0; i < tags.size(); i++) {
    // The busiest areas are always carried; one in ten of the rest is not.
    listed.push_back(i < 5 || !d.chance(0.10));
    // The three busiest areas are always written in upper case. For them the && skips the draw, so
    // moving the bound of 3 shifts the draws that follow.
    lowercase.push_back(i >= 3 && d.chance(0.04));
    std::vector<std::string> threads;
    // The 24 must match the size given to thread_pick, whose picks index this vector.
    for (int t = 0; t < 24; t++) threads.push_back(phrase(1, 5));
    subjects.push_back(std::move(threads));
  }
}

void world::make_links(uint32_t groups) {
  // Four links per system: the plain one and one each that differs in the
  // password, the point or the product data. Systems differ in the node.
  for (uint32_t g = 0; g < groups; g++) {
    // With g = 6 the system is 1, the node 1 + 1 * 3 = 4, and g % 4 = 2 makes it the point
    // variant, with point 2.
    const uint32_t system = g / 4;
    link l{pkt::header(), 100, static_cast<uint16_t>(1 + system * 3), 0};
    l.header.orignode = l.node;
    l.header.orignet = l.net;
    l.header.destnet = our_net;
    l.header.destnode = our_node;
    l.header.productcode = 0xFE;
    l.header.revision = 1;
    switch (g % 4) {
      case 1: {
        char password[16];
        const int n = std::snprintf(password, sizeof password, "PW%04u", system % 10000);
        // Copies the text without its terminator: six bytes such as PW0001 for system 1. The
        // remainder above keeps the number to four digits.
        std::memcpy(l.header.password, password, static_cast<std::size_t>(n));  // NUL padded
        break;
      }
      case 2:
        l.point = static_cast<uint16_t>(1 + system % 9);
        l.header.origpoint2 = l.point;
        break;
      case 3:
        l.header.productdata[0] = 0x4A;
        l.header.productdata[1] = static_cast<uint8_t>(system);
        break;
      default:
        break;
    }
    links.push_back(l);
  }
}

void world::make_corpus() {
  constexpr std::size_t corpus_size = 1 << 20;
  // The slack holds the last line, which may start just under the limit: 5 bytes of quote prefix,
  // at most 84 of text and 3 of ending, so the string does not regrow.
  corpus.reserve(corpus_size + 128);
  while (corpus.size() < corpus_size) {
    if (d.chance(0.08)) {  // a quoted line
      corpus += ' ';
      corpus += first_names[d.below(24)][0];
      corpus += last_names[d.below(24)][0];
      corpus += "> ";
    }
    const std::size_t width = 40 + d.below(37);
    const std::size_t start = corpus.size();
    corpus += words[d.below(wordcount)];
    // Adds words until the text reaches the width of 40 to 76, so a line may run over by the
    // length of its last word. The quote prefix is not counted.
    while (corpus.size() - start < width) {
      corpus += ' ';
      corpus += words[d.below(wordcount)];
    }
    // About one line in ten closes a paragraph, with a full stop and an empty line.
    corpus += d.chance(0.1) ? ".\r\r" : "\r";
  }
}

// Mostly 0.5 to 3 KB of text, a tail to nearly 60 KB.
uint32_t world::body_size() {
  if (d.chance(0.035)) {
    // A Pareto tail that starts at 3000 bytes: a unit() of 0.5 gives about 5630. 1 - unit() is
    // never 0, so the power stays finite, and the cap keeps the size far below that of the corpus.
    const double tail = 3000.0 * std::pow(1.0 - d.unit(), -1.0 / 1.1);
    return static_cast<uint32_t>(std::min(tail, 58000.0));
  }
  // Log-normal with a median of 1050 bytes; one standard deviation up is about 1650, one down
  // about 670.
  const double v = 1050.0 * std::exp(0.45 * d.normal());
  return static_cast<uint32_t>(std::clamp(v, 250.0, 2900.0));
}

// "DD Mon YY  HH:MM:SS", or now and then "Ddd DD Mon YY HH:MM", NUL padded to 20.
void world::append_date(std::string& out, int64_t day) {
  int y;
  unsigned m, dd;
  civil(day, y, m, dd);
  // Seconds are drawn even though the short form leaves them out, so both forms use the same
  // number of draws.
  const unsigned hh = d.below(24), mm = d.below(60), ss = d.below(60);
  char text[32];
  int n;
  if (d.chance(0.02)) {  // day 0, 1970-01-01, was a Thursday
    // Day 20089 gives (20089 + 4) % 7 = 3, a Wednesday.
    n = std::snprintf(text, sizeof text, "%s %2u %s %02u %02u:%02u",
                      day_names[static_cast<unsigned>((day + 4) % 7)], dd, month_names[m - 1],
                      static_cast<unsigned>(y % 100), hh, mm);
  } else {
    n = std::snprintf(text, sizeof text, "%02u %s %02u  %02u:%02u:%02u", dd, month_names[m - 1],
                      static_cast<unsigned>(y % 100), hh, mm, ss);
  }
  // Both forms come to 19 characters, which leaves one NUL. The field has a fixed width, so
  // exactly 20 bytes must be added or the names after it would be read from the wrong place.
  out.append(text, static_cast<std::size_t>(std::min(n, 19)));
  out.append(static_cast<std::size_t>(20 - std::min(n, 19)), '\0');
}

// Writes a packed message: seven 16-bit words, the 20-byte date, then the NUL-ended addressee,
// sender, subject and text. It only appends to `out`, so the caller can note where the message
// starts. `serial` must differ between messages for their MSGIDs to differ.
bool world::append_message(std::string& out, const link& l, int64_t packet_day, uint64_t serial) {
  const bool netmail = d.chance(0.03);
  // Nine in ten messages are 0 to 20 days older than the packet, the others up to 179. A packet
  // dated 150 days after first_day can thus hold a message from 29 days before first_day.
  const int64_t day =
      packet_day - static_cast<int64_t>(d.chance(0.9) ? d.below(21) : d.below(set_days));

  put16(out, 2);
  // The words go node, node, net, net, sender before addressee each time. The link's point has no
  // place here and shows up only in the MSGID line.
  put16(out, l.node);
  put16(out, our_node);
  put16(out, l.net);
  put16(out, our_net);
  put16(out, netmail ? 0x0101 : 0);  // private and local, for netmail
  put16(out, 0);
  append_date(out, day);

  // Netmail always has a named addressee; the || then skips the draw.
  out += netmail || d.chance(0.3) ? person() : std::string("All");
  out += '\0';
  out += person();
  out += '\0';

  // Subject: a thread of the area, a good share of them replies.
  uint32_t area = 0;
  std::string subject;
  if (netmail) {
    subject = netmail_subjects[d.below(sizeof netmail_subjects / sizeof *netmail_subjects)];
  } else {
    area = area_traffic.pick(d);
    subject = subjects[area][thread_pick.pick(d)];
  }
  const bool reply = d.chance(0.45);
  if (reply) {
    // Of the replies, 70 % get "Re: ", 18 % "RE: " and 12 % a numbered form such as "Re: 42: ". A
    // reader that groups threads has to see through all three.
    const uint32_t form = d.below(100);
    char prefix[16];
    if (form < 70) {
      std::snprintf(prefix, sizeof prefix, "Re: ");
    } else if (form < 88) {
      std::snprintf(prefix, sizeof prefix, "RE: ");
    } else {
      std::snprintf(prefix, sizeof prefix, "Re: %02u: ", 10 + d.below(90));
    }
    subject = prefix + subject;
  }
  out += subject;
  out += '\0';

  char line[128];
  if (netmail) {
    // The addressee comes first in an INTL line, the reverse of the order in the message header.
    std::snprintf(line, sizeof line, "\x01INTL 1:%u/%u 1:%u/%u\r", our_net, our_node, l.net,
                  l.node);
    out += line;
  } else {
    std::string tag = tags[area];
    if (lowercase[area] || d.chance(0.005)) {
      for (char& c : tag) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    // The AREA line has to open the text, as it is what marks a message as echomail.
    out += "AREA:";
    out += tag;
    out += '\r';
  }
  std::snprintf(line, sizeof line, "\x01MSGID: 1:%u/%u.%u %08llx\r", l.net, l.node, l.point,
                static_cast<unsigned long long>(serial));
  out += line;
  if (reply) {
    std::snprintf(line, sizeof line, "\x01REPLY: 1:%u/%u %08x\r", l.net, 1 + d.below(400),
                  static_cast<unsigned>(d.below(0x7FFFFFFF)));
    out += line;
  }
  // The literal is split because C is a hex digit: written in one piece, the escape would take in
  // the C of CHRS.
  out +=
      "\x01TZUTC: 0100\r\x01"
      "CHRS: CP437 2\r";

  const uint32_t size = body_size();
  // The slice may begin and end in the middle of a word, which is why the trailer below starts
  // with a CR. The corpus holds no NUL, so the text cannot end early.
  const std::size_t at = d.below(static_cast<uint32_t>(corpus.size() - size));
  out.append(corpus, at, size);

  if (netmail) {
    std::snprintf(line, sizeof line, "\r--- \r\x01Via 1:%u/%u @20250601.120000\r", l.net, l.node);
    out += line;
  } else {
    out += "\r--- \r * Origin: ";
    out += phrase(2, 6);
    // In SEEN-BY a bare number takes the net of the entry before it, so the nodes added by the
    // loop belong to the link's net. Our own entry needs its net spelled out, as it differs.
    std::snprintf(line, sizeof line, " (1:%u/%u)\rSEEN-BY: %u/%u", l.net, l.node, l.net, l.node);
    out += line;
    const uint32_t seen = 2 + d.below(30);
    for (uint32_t i = 0; i < seen; i++) {
      std::snprintf(line, sizeof line, " %u", 1 + d.below(900));
      out += line;
    }
    std::snprintf(line, sizeof line, " %u/%u\r\x01PATH: %u/%u %u/%u\r", our_net, our_node, l.net,
                  l.node, our_net, our_node);
    out += line;
  }
  out += '\0';
  return netmail;
}

// Changes only the date, the time and the baud rate, so addresses and password stay as the link
// set them. Uses four draws.
void set_header_date(pktheadertype& h, int64_t day, dice& d) {
  int y;
  unsigned m, dd;
  civil(day, y, m, dd);
  h.year = static_cast<uint16_t>(y);
  h.month = static_cast<uint16_t>(m - 1);  // FTS-0001 counts months from 0
  h.day = static_cast<uint16_t>(dd);
  h.hour = static_cast<uint16_t>(d.below(24));
  h.minute = static_cast<uint16_t>(d.below(60));
  h.second = static_cast<uint16_t>(d.below(60));
  h.baud = bauds[d.below(sizeof bauds / sizeof *bauds)];
}

// Message counts per packet: log-normal around 60, scaled so that they add
// up to `total` exactly.
std::vector<uint32_t> packet_counts(dice& d, uint32_t packets, uint32_t total) {
  std::vector<double> raw(packets);
  double sum = 0;
  for (double& r : raw) sum += r = 60.0 * std::exp(0.8 * d.normal());
  std::vector<uint32_t> counts(packets);
  int64_t left = total;
  for (uint32_t i = 0; i < packets; i++) {
    // Rounding and clamping make the sum miss the total. Raw values of 30 and 90 with a total of
    // 10 scale to 2.5 and 7.5, round to 3 and 8, and leave -1 to correct.
    counts[i] = static_cast<uint32_t>(std::clamp(std::lround(raw[i] * total / sum), 1L, 1500L));
    left -= counts[i];
  }
  // Spreads the difference over random packets one message at a time, never taking a count below
  // 1. It may carry a count past the 1500 of the clamp.
  while (left != 0) {
    uint32_t& c = counts[d.below(packets)];
    if (left > 0) {
      c++;
      left--;
    } else if (c > 1) {
      c--;
      left++;
    }
  }
  return counts;
}

// Replaces an existing file but does not create directories. On failure `error` holds the path and
// the reason, and what was written so far stays on disk.
bool write_whole(const std::string& path, const std::string& bytes, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the buffer, so the loop goes on from `done`; a call interrupted
    // by a signal is simply repeated.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 does not set errno, so EIO stands in for it. The message is built before
      // close, which could overwrite errno.
      error = path + ": " + std::strerror(n < 0 ? errno : EIO);
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result decides success too.
  if (::close(fd) != 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

// Compares with setsize_name, so the accepted spellings cannot drift from the printed ones. The
// match is exact and case-sensitive; `size` is left alone when nothing fits.
bool parse_setsize(const std::string& text, setsize& size) {
  for (const setsize s : {setsize::small, setsize::medium, setsize::large}) {
    if (text == setsize_name(s)) {
      size = s;
      return true;
    }
  }
  return false;
}

const char* setsize_name(setsize size) {
  switch (size) {
    case setsize::medium:
      return "medium";
    case setsize::large:
      return "large";
    default:
      return "small";
  }
}

plan plan_of(setsize size) {
  switch (size) {
    case setsize::medium:
      return {800, 60000, 40, 300};
    case setsize::large:
      return {3200, 300000, 120, 420};
    default:
      // A value outside the enumerators counts as small, as in setsize_name.
      return {50, 2000, 8, 120};
  }
}

// `dir` must exist already. Stops at the first file that cannot be written; areas.bbs comes last,
// so its presence means that the packets are complete.
bool generate(const std::string& dir, const options& opts, report& out, std::string& error) {
  const plan p = plan_of(opts.size);
  world w(opts.seed, p.areas, p.groups);
  // A reference, not a copy: packet choices and message contents must advance the same engine.
  dice& d = w.d;
  out = report{};
  out.groups = p.groups;
  out.areas = static_cast<uint32_t>(w.tags.size());

  // Every link sends at least one packet; the rest go mostly to a few busy ones.
  std::vector<uint32_t> group_of(p.packets);
  const zipf link_traffic(p.groups, 0.8);
  // The first p.groups packets go to the links in turn, which reaches every link only if there are
  // at least as many packets as links.
  for (uint32_t i = 0; i < p.packets; i++) group_of[i] = i < p.groups ? i : link_traffic.pick(d);
  const std::vector<uint32_t> counts = packet_counts(d, p.packets, p.messages);

  // The copies draw from dice of their own: the set's packets stay those of
  // the set without copies.
  dice again(opts.seed ^ 0x9E3779B97F4A7C15ull);
  std::set<uint32_t> names;
  std::string bytes;
  bytes.reserve(4 << 20);
  // The seed fills the upper half and the message count the lower, so sets with different small
  // seeds share no MSGID serial. Seed 1 starts at hex 100000000.
  uint64_t serial = opts.seed << 32;
  for (uint32_t i = 0; i < p.packets; i++) {
    uint32_t name;
    // Draws again on a name already taken, as write_whole would otherwise overwrite an earlier
    // packet.
    do name = static_cast<uint32_t>(d.below(0xFFFFFFFFu));
    while (!names.insert(name).second);
    const link& l = w.links[group_of[i]];
    // Works on a copy, since the link's header serves as the template for its later packets.
    pktheadertype h = l.header;
    const int64_t packet_day = first_day + set_days - 30 + d.below(30);
    set_header_date(h, packet_day, d);

    // Without damage no draw is made here, so a damaged set differs from the plain one of the same
    // seed in more than its damage. A packet is cut only if it has two messages or more, so that
    // at least one stays whole.
    const bool junk = opts.damage && d.chance(0.08);
    const bool cut = opts.damage && counts[i] >= 2 && d.chance(0.04);
    // The header goes out as it lies in memory, so the layout of pktheadertype is the file format.
    bytes.assign(reinterpret_cast<const char*>(&h), sizeof h);
    std::size_t last_start = 0;
    bool junked = false;
    for (uint32_t k = 0; k < counts[i]; k++) {
      // Gives about two runs of noise per junk packet: with 40 messages the chance is 0.05 before
      // each. If none has come by the last message, one is forced there.
      if (junk && (d.chance(2.0 / counts[i]) || (k + 1 == counts[i] && !junked))) {
        junked = true;
        // Line noise: any byte but 2, so that no message starts inside it.
        const uint32_t length = 1 + d.below(300);
        for (uint32_t j = 0; j < length; j++) {
          char c = static_cast<char>(d.below(256));
          if (c == 2) c = 3;
          bytes += c;
        }
      }
      last_start = bytes.size();
      if (w.append_message(bytes, l, packet_day, serial++)) out.netmail++;
    }
    if (cut) {
      const std::size_t length = bytes.size() - last_start;
      // Keeps between 1 and length - 1 bytes of the last message, so it is begun but never
      // complete. No end mark follows, and the message is left out of the count.
      bytes.resize(last_start + 1 + d.below(static_cast<uint32_t>(length - 1)));
      out.cut_packets++;
      out.messages += counts[i] - 1;
    } else {
      // A zero word where the next message's 2 would stand marks the end of the packet.
      bytes.append(2, '\0');
      out.messages += counts[i];
    }
    if (junked) out.junk_packets++;

    char filename[16];
    std::snprintf(filename, sizeof filename, "%08x.pkt", name);
    if (!write_whole(dir + "/" + filename, bytes, error)) return false;
    out.packets++;
    out.bytes += bytes.size();
    // Some 10 % of the messages so far come again, spread over the set.
    if (opts.copies && !cut && out.copied * 10 < out.messages && again.chance(0.25)) {
      do name = static_cast<uint32_t>(again.below(0xFFFFFFFFu));
      while (!names.insert(name).second);
      std::snprintf(filename, sizeof filename, "%08x.pkt", name);
      if (!write_whole(dir + "/" + filename, bytes, error)) return false;
      out.packets++;
      out.bytes += bytes.size();
      out.copy_packets++;
      // Copied messages are kept out of out.messages, while their files do count in out.packets
      // and out.bytes.
      out.copied += counts[i];
    }
  }

  std::vector<uint32_t> sorted = counts;
  std::sort(sorted.begin(), sorted.end());
  // For an even number of packets this is the upper of the two middle counts.
  out.median_count = sorted[sorted.size() / 2];
  out.largest_count = sorted.back();

  // AREAS.BBS: a title line, comments, then "path tag links" for each
  // carried area, plus a few areas that saw no traffic this time.
  std::string bbs = "Inbound areas\r\n; path                     tag             links\r\n";
  std::vector<std::string> lines;
  for (std::size_t a = 0; a < w.tags.size(); a++) {
    // Unlisted areas still have messages in the packets, so a reader of the set meets tags that
    // areas.bbs does not know.
    if (!w.listed[a]) continue;
    out.listed++;
    std::string path = w.tags[a];
    for (char& c : path) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    lines.push_back("/var/spool/fido/" + path + " " + w.tags[a] + " 1:100/1 1:100/4\r\n");
  }
  for (int q = 0; q < 5; q++) {
    lines.push_back("/var/spool/fido/quiet" + std::to_string(q) + " QUIET.AREA" +
                    std::to_string(q) + " 1:100/1\r\n");
  }
  // Without the shuffle the lines would follow the traffic rank, with the quiet areas at the end.
  d.shuffle(lines);
  for (const std::string& line : lines) bbs += line;
  return write_whole(dir + "/areas.bbs", bbs, error);
}

// Builds the packet from link 0, the plain one without password or point, with serials from 0.
// With no messages it is a header and an end mark. Each call builds a whole world, including 1 MiB
// of text, so it is costly to repeat.
std::string sample_packet(uint64_t seed, uint32_t messages) {
  const plan p = plan_of(setsize::medium);
  world w(seed, p.areas, 1);
  pktheadertype h = w.links[0].header;
  set_header_date(h, first_day + set_days, w.d);
  std::string bytes(reinterpret_cast<const char*>(&h), sizeof h);
  for (uint32_t k = 0; k < messages; k++)
    w.append_message(bytes, w.links[0], first_day + set_days, k);
  bytes.append(2, '\0');
  return bytes;
}

}  // namespace gen
