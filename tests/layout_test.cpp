// The platform layer is the one place that talks to the operating system.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace fs = std::filesystem;

TEST(Layout, NoOsHeaderOutsidePlatform) {
  // Matches only the angle-bracket .h form, with blanks allowed around the hash: "# include
  // <sys/stat.h>" is caught, <csignal> is not.
  const std::regex os_header(
      R"(#\s*include\s*<(unistd|fcntl|dirent|termios|signal|pthread|dlfcn|poll|sys/[a-z_/]+)\.h>)");
  int files = 0;
  for (const char* dir : {"app", "console"}) {
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(VORN_SOURCE_DIR) / dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path());
      std::string line;
      int number = 0;
      while (std::getline(in, line)) {
        number++;
        EXPECT_FALSE(std::regex_search(line, os_header))
            << entry.path() << ":" << number << ": " << line;
      }
      files++;
    }
  }
  // The loop reports nothing when it finds no files, so this floor keeps a nearly empty scan from
  // passing.
  EXPECT_GT(files, 10);
}
