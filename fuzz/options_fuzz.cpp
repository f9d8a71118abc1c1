// The switches over arbitrary command lines.
//
// Input: the arguments, separated by NUL bytes; entry 0 is the program's
// path. As the program captures them, at most 50 entries are filled while
// the count says how many there were.
//
// Beyond not crashing: the command line is read a second time by this
// file's own reading of the switches (below), written apart from the
// program's switch lookup, and the two must agree: on whether the line ends
// the run (an unknown "--" switch with exit code 2, the help with 1, the
// version with 0), and otherwise on every setting: the extension, the
// directory, the seconds to wait, the command to run after, and each
// switch that is on or off. A
// line that ends the run is run in a child process, whose exit code tells
// which ending it took.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/base/vorn.h"
#include "app/filter/filtered.h"
#include "app/options/options.h"
#include "app/output/duplicates.h"
#include "fuzz/fuzz_support.h"

namespace {

// How a command line ends the run, if it does.
enum class ending { none, unknown_switch, help, version };

// What a command line sets when it does not end the run.
struct settings {
  ending ends = ending::none;
  std::string pkte = "PKT";
  std::optional<std::string> dir;
  std::optional<std::string> then;  // the command of --then, as given
  unsigned wait = 300;
  bool quiet = false, dryrun = false, unpack = false, keepfiltered = false, keepduplicates = false;
};

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The rules, as the help and the manual page give them:
//  - arguments are read from the first after the program's path to the
//    first missing one, at most 99 of them; case is ignored;
//  - the argument after "-d", "/d", "--dir" or "--then" standing alone is
//    that switch's value, never a switch itself;
//  - a switch "--name" is that argument whole, or "--name=value"; any other
//    switch ("-e", "/e", "-d", "-q", "-h", "/?") is any argument beginning
//    with it, its value the rest less one separator (' ', '-', ':', '=');
//  - the first argument matching a switch is the one that counts;
//  - only the first 127 characters of an argument are looked at, and the
//    extension comes from those, upper-cased, cut to 79.
class command_line {
 public:
  explicit command_line(const std::vector<std::string>& args) : args_(args) {
    for (std::size_t i = 0; i < args.size(); i++) {
      const std::string u = upper(args[i].substr(0, 127));
      const bool value_of_previous = i > 0 && takes_next(args[i - 1]);
      if (!value_of_previous) looked_at_.push_back({i, u});
    }
  }

  // The first argument that is switch `sw` (upper case): its index and its
  // upper-cased text, or none.
  std::optional<std::pair<std::size_t, std::string>> find(const std::string& sw) const {
    for (const auto& [i, u] : looked_at_) {
      if (u.compare(0, sw.size(), sw) != 0) continue;
      if (sw.compare(0, 2, "--") == 0 && u.size() > sw.size() && u[sw.size()] != '=') continue;
      return std::make_pair(i, u);
    }
    return std::nullopt;
  }
  bool has(const std::string& sw) const { return find(sw).has_value(); }

  // The value after switch `sw`, upper-cased; "" when it is not given.
  std::string value(const std::string& sw) const {
    const auto f = find(sw);
    return f ? after(f->second, sw.size()) : "";
  }

  // The directory of a switch that names one, as given; none when the
  // switch is not given.
  std::optional<std::string> kept_value(const std::string& sw) const {
    const auto f = find(sw);
    if (!f) return std::nullopt;
    const std::string& arg = args_[f->first];
    if (arg.size() == sw.size() && takes_next(arg)) {
      return f->first + 1 < args_.size() ? args_[f->first + 1] : "";
    }
    return after(arg, sw.size());
  }

  // The first "--" argument that is no switch of the program.
  bool unknown_long_switch() const {
    static const char* const whole[] = {"--KEEP-FILTERED", "--KEEP-DUPLICATES", "--DRY-RUN",
                                        "--QUIET",         "--HELP",            "--VERSION",
                                        "--UNPACK"};
    for (const auto& [i, u] : looked_at_) {
      if (u.compare(0, 2, "--") != 0) continue;
      bool known = u == "--DIR" || u == "--WAIT" || u == "--THEN" || u.rfind("--DIR=", 0) == 0 ||
                   u.rfind("--WAIT=", 0) == 0 || u.rfind("--THEN=", 0) == 0;
      for (const char* w : whole) known = known || u == w;
      if (!known) return true;
    }
    return false;
  }

 private:
  static bool takes_next(const std::string& arg) {
    const std::string u = upper(arg);
    return u == "-D" || u == "/D" || u == "--DIR" || u == "--THEN";
  }
  static std::string after(const std::string& arg, std::size_t length) {
    std::string v = arg.substr(length);
    if (!v.empty() && (v[0] == ' ' || v[0] == '-' || v[0] == ':' || v[0] == '=')) v.erase(0, 1);
    return v;
  }

  const std::vector<std::string>& args_;
  std::vector<std::pair<std::size_t, std::string>> looked_at_;
};

// What the command line `args` (after the program's path) should do.
settings expected_of(const std::vector<std::string>& args) {
  const command_line line(args);
  settings s;
  if (line.unknown_long_switch()) {
    s.ends = ending::unknown_switch;
    return s;
  }
  if (line.has("/?") || line.has("-?") || line.has("-H") || line.has("--HELP")) {
    s.ends = ending::help;
    return s;
  }
  if (line.has("--VERSION")) {
    s.ends = ending::version;
    return s;
  }
  s.quiet = line.has("-Q") || line.has("--QUIET");
  s.keepfiltered = line.has("--KEEP-FILTERED");
  s.dryrun = line.has("--DRY-RUN");
  s.unpack = line.has("--UNPACK");
  s.keepduplicates = line.has("--KEEP-DUPLICATES");
  // "-e" wins over "/e"; an empty value is the default.
  std::string ext = line.has("-E") ? line.value("-E") : line.value("/E");
  ext = ext.substr(0, 79);
  if (ext.empty()) ext = "PKT";
  if (ext[0] == '.') ext.erase(0, 1);
  s.pkte = ext;
  if (ext.find('/') != std::string::npos || ext == "KLL" || ext == "NEW" || ext == "BAD" ||
      ext == "FLT") {
    s.ends = ending::help;
    return s;
  }
  if (line.has("--WAIT")) {
    const std::string v = line.value("--WAIT");
    // Digits alone, a day at most.
    unsigned long n = 0;
    bool number = !v.empty();
    for (std::size_t i = 0; number && i < v.size(); i++) {
      number = v[i] >= '0' && v[i] <= '9';
      n = n * 10 + static_cast<unsigned long>(v[i] - '0');
      number = number && n <= 86400;
    }
    if (!number) {
      s.ends = ending::help;
      return s;
    }
    s.wait = static_cast<unsigned>(n);
  }
  for (const char* form : {"--DIR", "-D", "/D"}) {
    if (!s.dir) s.dir = line.kept_value(form);
  }
  if (s.dir && s.dir->empty()) {
    s.ends = ending::help;
    return s;
  }
  s.then = line.kept_value("--THEN");
  if (s.then && s.then->empty()) s.ends = ending::help;
  return s;
}

// The ending a command line that ends the run takes, by the exit code it
// gives in a child process. The child's exit calls the handler registered
// last first, with that code: it ends the child before anything of the
// fuzzer's runs, with the code moved past the child's own.
ending ending_in_child() {
  const pid_t child = ::fork();
  FUZZ_CHECK(child >= 0);
  if (child == 0) {
    ::on_exit([](int code, void*) { ::_exit(code >= 0 && code <= 2 ? 10 + code : 13); }, nullptr);
    getoptions();
    ::_exit(1);  // it went on
  }
  int status = 0;
  FUZZ_CHECK(::waitpid(child, &status, 0) == child);
  FUZZ_CHECK(WIFEXITED(status));
  switch (WEXITSTATUS(status)) {
    case 10:
      return ending::version;
    case 11:
      return ending::help;
    case 12:
      return ending::unknown_switch;
    case 1:
      return ending::none;
    default:
      FUZZ_CHECK(!"an exit code of no ending");
      return ending::none;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::start_console();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static char program[] = "/usr/bin/vorn";
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; i++) {
    if (i == size || data[i] == 0) {
      args.emplace_back(reinterpret_cast<const char*>(data) + start, i - start);
      start = i + 1;
    }
  }
  std::memset(_argv, 0, sizeof _argv);
  _argv[0] = program;
  for (std::size_t i = 0; i < args.size() && i + 1 < 50; i++) _argv[i + 1] = args[i].data();
  _argc = static_cast<int32_t>(args.size() + 1);
  // What the program captured: at most 49 after its path.
  if (args.size() > 49) args.resize(49);

  const settings want = expected_of(args);
  if (want.ends != ending::none) {
    FUZZ_CHECK(ending_in_child() == want.ends);
    return 0;
  }
  std::memset(pkte, 0x55, sizeof pkte);
  getoptions();  // a line that ends the run here stops the fuzzer: a finding
  FUZZ_CHECK(strnlen(pkte, sizeof pkte) < sizeof pkte);
  FUZZ_CHECK(want.pkte == pkte);
  FUZZ_CHECK(want.dir.has_value() == (workdir != nullptr));
  FUZZ_CHECK(!want.dir || *want.dir == workdir);
  FUZZ_CHECK(want.wait == waitseconds);
  FUZZ_CHECK(want.quiet == quiet);
  FUZZ_CHECK(want.dryrun == dryrun);
  FUZZ_CHECK(want.unpack == unpack);
  FUZZ_CHECK(want.keepfiltered == keepfiltered);
  FUZZ_CHECK(want.keepduplicates == keepduplicates);
  FUZZ_CHECK(want.then.has_value() == (thencommand != nullptr));
  FUZZ_CHECK(!want.then || *want.then == thencommand);
  return 0;
}
