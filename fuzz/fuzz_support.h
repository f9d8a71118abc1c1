// What every fuzz target sets up once: a console that renders into nothing,
// a fixed time zone, and, for the targets that read files, a private
// working directory.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "console/vidkit.h"
#include "platform/screen.h"

namespace fuzz {

// The console as the program starts it, its transcript thrown away.
inline void start_console() {
  screen::attach(
      screen::mode::transcript, 25, [](std::string_view) {}, false);
  vidkit_init();
  directvideo = 1;
  clrscr();
}

// mktime looks the zone up on every call unless it is fixed; UTC keeps the
// date keys, and the speed, the same on every machine.
inline void fix_time_zone() {
  setenv("TZ", "UTC", 1);
  tzset();
}

// Moves into a fresh directory under the temporary one, for the targets that
// read and write files in the current directory as the program does. It is
// removed when the fuzzer ends normally; after a crash it stays to look at.
inline void enter_temp_dir(const char* what) {
  static std::string dir;
  dir = (std::filesystem::temp_directory_path() / (std::string("vorn-fuzz-") + what + "-XXXXXX"))
            .string();
  if (mkdtemp(dir.data()) == nullptr || chdir(dir.c_str()) != 0) {
    std::perror("vorn fuzz: temporary directory");
    std::abort();
  }
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });
}

// Writes `size` bytes to `name` in the current directory.
inline void write_file(const char* name, const unsigned char* data, std::size_t size) {
  std::FILE* f = std::fopen(name, "wb");
  if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) {
    std::perror(name);
    std::abort();
  }
}

// Stops the fuzzer with a report when a property does not hold.
#define FUZZ_CHECK(condition)                                                               \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)

}  // namespace fuzz
