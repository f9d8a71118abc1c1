// The inbound of the crash and power-cut tests, and the check of what runs
// left of it: a few hundred packets in groups large enough to be flushed
// several times, three damaged packets (one of them with a malformed
// message), echomail of an area AREAS.BBS does not list, and some of the
// packets delivered in bundles (ZIP, one of them holding packets of two
// groups, and an LHA one of a fifth, small group) beside the bare ones;
// read back as a multiset of messages.
#pragma once

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tests/support/process.h"

namespace testing_support {

// How many cases a sweep makes, from the environment variable `variable`:
// "full" gives 0 (every case), a number that many, anything else
// `otherwise` (the few that CI runs).
long cases_wanted(const char* variable, long otherwise);

// Index capacity 3250 messages, master buffer about 4 MB: of the four
// large groups one is flushed twice and one three times because the index
// fills, one twice because the buffer fills (its messages are larger), the
// one with netmail once; the fifth, the LHA bundle's, is small. The runs
// that are to read the bundles' packets are given --unpack.
struct crash_inbound {
  temp_dir dir;
  std::unordered_map<std::string, int> kept;     // messages that must come out, and how often
  std::unordered_map<std::string, int> dropped;  // messages the area filter must drop
  std::set<std::string> damaged;                 // packets to be kept whole as .bad
  long groups = 0;
  long packets = 0;  // bare and in bundles
  long messages = 0;
  long bytes = 0;             // of the packets
  long bundles = 0;           // ZIP and LHA
  long bundled_packets = 0;   // packets delivered in them
  long bundled_messages = 0;  // messages in those packets
  long bundles_of_two_groups = 0;

  crash_inbound();

  // A fresh copy of the inbound in `to`.
  void copy_to(const std::string& to) const;
};

// The inbound's packet cut at its end was written a moment ago, like all of
// it: a run would take it for a packet still arriving and leave it. The
// runs over it, all of the test builds, are given this setting, which moves
// their clock on an hour, so that it is the damaged packet it stands for.
inline constexpr const char* long_arrived = "VORN_CLOCKAHEAD=3600";

// The one inbound of a test executable, made at the first call. Its
// directories, and those made after, live in memory (/dev/shm) unless
// VORN_CRASHTEST_DIR names another place.
const crash_inbound& the_crash_inbound();

// The whole messages of a file that starts with a packet header, in
// whatever state a run left it: terminated or cut short.
struct packet_file {
  bool packet = false;  // starts with a header of type 2
  bool whole = false;   // messages back to back, then the terminator, then nothing
  std::vector<std::string> messages;
};

packet_file read_packet_file(const std::string& bytes);

// What a directory holds against the inbound it was made from:
//   lost        a kept message found fewer times than it was sent;
//   duplicated  extra copies;
//   unexpected  a message that was not sent, or was filtered out (and is
//               not in a .flt or .flw);
//   strays      anything but whole packets, the damaged sources as .bad,
//               the .flt files and whole bundles: a bundle being taken
//               (B.unp), a member of it (B.<k>.pkw), a damaged bundle;
//   bundles     bundles still there whole: sources not yet taken, whose
//               messages count as found (so do those of a B.unp, whose
//               members beside it are scratch, and those of a member
//               B.<k>.pkw with no B.unp, which is committed mail);
//   filtered    the messages the filter dropped, in the .flt and .flw files
//               (--keep-filtered): how many are missing, how many extra.
struct outcome {
  long kept_bad = 0;  // damaged packets kept byte for byte as .bad
  long lost = 0;
  long duplicated = 0;
  long unexpected = 0;
  long damaged = 0;                    // *.pkt files that are not whole packets
  long filtered_lost = 0;              // dropped messages in no .flt or .flw
  long filtered_duplicated = 0;        // and extra copies of them there
  std::map<std::string, long> strays;  // kind of file -> how many
  long outputs = 0;                    // *.pkt files
  long bundles = 0;                    // bundles not yet taken
  std::vector<std::string> stray_names;

  long stray_count() const;
};

outcome tally(const std::string& dir, const crash_inbound& in);

// The lower-case extension of a file name, "" when it has none.
std::string extension(const std::string& name);

// The duplicates a run says it dropped, from its totals; 0 when it shows none.
long dropped_by(const std::string& transcript);

// The marks a run of a test build passed, as its trace file has them
// (VORN_CRASHTRACE, VORN_POWERCUT_TRACE): stretches of one mark, in order.
using trace = std::vector<std::pair<std::string, long>>;

trace read_trace(const std::string& path);

// How often the run passed the marks of `wanted`: one name, or a family
// ("fileop" counts "fileop/open", "fileop/rename", ...).
long passes(const trace& t, const std::string& wanted);

// `count` values spread evenly over 1..`last`.
std::vector<long> spread(long last, long count);

}  // namespace testing_support
