// What the in-process tests of the program's stages set up: a temporary
// working directory, the console, and the packet engine's state.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/vorn.h"
#include "platform/screen.h"
#include "tests/support/process.h"

namespace testing_support {

// Makes a fresh temporary directory the working directory; on destruction
// goes back to the one before and removes it with everything in it.
class working_dir {
 public:
  working_dir();
  ~working_dir();
  working_dir(const working_dir&) = delete;
  working_dir& operator=(const working_dir&) = delete;
  const std::string& path() const { return dir_.path(); }

 private:
  temp_dir dir_;
  std::filesystem::path home_;
};

// Notes `name`, a file in the working directory, as a source this run read
// to its end (as it is now) and renamed to .kll.
void note_read_source(const std::string& name);

// A console of 25 rows, cleared, whose finished rows go to `out`.
void start_console(screen::sink out = [](std::string_view) {});

// The packet engine as a group finds it: a console, a master buffer and an
// index, no message counted, no area filter, no failed write, no digest of
// a message written.
class engine_fixture : public ::testing::Test {
 protected:
  void SetUp() override;

  // A master buffer of `usable` bytes plus the margin, exactly, so that the
  // address sanitizer sees any byte stored past its end; an index of
  // `entries` messages.
  void use_buffer(int32_t usable, uint32_t entries);

 private:
  std::vector<char> block_;
  std::vector<msgpointer> index_;
};

}  // namespace testing_support
