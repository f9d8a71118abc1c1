// doc/design.md is a map into the code: the steps of a packet's life, each
// with the function that takes it and the tests that hold it. A map that
// names what is gone misleads the newcomer it is written for, so every name
// it gives between backticks is looked up here:
//   - Suite.Name        a test: TEST, TEST_F or TEST_P of that suite and
//                       name somewhere under tests/;
//   - a path            (holding a '/', or ending in .cpp or .h): a file of
//                       the source tree;
//   - name, ns::name    (and either with "()"): defined in the program's
//                       sources (app/, console/, platform/, tools/) as a
//                       function with a body, a variable or a type; with a
//                       namespace, in a file of that namespace or spelled
//                       with it. A call or a declaration alone is not a
//                       definition: a function that was removed or renamed
//                       leaves its callers' and its header's lines behind.
// Anything else between backticks (file extensions, switches, texts) is
// left alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path source_dir = VORN_SOURCE_DIR;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct source_file {
  std::string text;
  std::vector<std::size_t> lines;  // where each line starts
};

// The files a name may be defined in, or the tests a test name is looked
// for in, read once.
std::vector<source_file> read_tree(std::initializer_list<const char*> dirs) {
  std::vector<source_file> files;
  for (const char* dir : dirs) {
    for (const auto& entry : fs::recursive_directory_iterator(source_dir / dir)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      source_file f{read_file(entry.path()), {0}};
      for (std::size_t i = 0; i < f.text.size(); i++) {
        if (f.text[i] == '\n') f.lines.push_back(i + 1);
      }
      files.push_back(std::move(f));
    }
  }
  return files;
}

const std::vector<source_file>& program_sources() {
  static const std::vector<source_file> files = read_tree({"app", "console", "platform", "tools"});
  return files;
}

const std::vector<source_file>& test_sources() {
  static const std::vector<source_file> files = read_tree({"tests"});
  return files;
}

// True when the parameter list that opens at text[open] is followed by a
// body: a definition, not a declaration or a call.
bool body_follows(const std::string& text, std::size_t open) {
  int depth = 0;
  std::size_t i = open;
  for (; i < text.size(); i++) {
    if (text[i] == '(') depth++;
    if (text[i] == ')' && --depth == 0) break;
  }
  static const std::regex qualifiers(R"(^\s*((const|noexcept|override|final)\s*)*(->[^{;]*)?\{)");
  return i < text.size() && std::regex_search(text.substr(i + 1, 200), qualifiers);
}

// True when `name`, in namespace `ns` when not empty, is defined in one of
// the program's sources: a function with a body, a variable or a type, at
// the start of a line (member and local names are not on the map).
bool defined(const std::string& ns, const std::string& name) {
  const std::string qualified = "(" + ns + "::)?";
  // A return type (or a variable's type), then the name.
  const std::regex function("^(\\[\\[\\w+\\]\\]\\s*)?[A-Za-z_][\\w:<>,*& ]*[ *&]" +
                            (ns.empty() ? "" : qualified) + name + "\\s*\\(");
  const std::regex variable("^(?!extern\\b)[A-Za-z_][\\w:<>,*& ]*[ *&]" + name +
                            "\\s*(\\[[^\\]]*\\]\\s*)*(=|;|\\{)");
  const std::regex type("^(struct|class|union|enum( class)?)\\s+" + name + "\\b[^;]*$");
  const std::regex in_namespace("(^|\\n)namespace " + ns + " \\{");
  for (const source_file& f : program_sources()) {
    if (f.text.find(name) == std::string::npos) continue;
    const bool ns_file = !ns.empty() && std::regex_search(f.text, in_namespace);
    for (std::size_t l = 0; l < f.lines.size(); l++) {
      const std::size_t start = f.lines[l];
      const std::size_t end = l + 1 < f.lines.size() ? f.lines[l + 1] - 1 : f.text.size();
      const std::string line = f.text.substr(start, end - start);
      if (line.find(name) == std::string::npos) continue;
      std::smatch m;
      if (std::regex_search(line, m, function)) {
        const bool spelled_with_ns =
            !ns.empty() && line.find(ns + "::" + name) != std::string::npos;
        if ((ns.empty() || ns_file || spelled_with_ns) &&
            body_follows(f.text, start + static_cast<std::size_t>(m.length(0)) - 1)) {
          return true;
        }
      }
      if (ns.empty() || ns_file) {
        if (std::regex_search(line, variable) || std::regex_search(line, type)) return true;
      }
    }
  }
  return false;
}

bool test_exists(const std::string& suite, const std::string& name) {
  const std::regex test("TEST(_F|_P)?\\(\\s*" + suite + "\\s*,\\s*" + name + "\\s*\\)");
  for (const source_file& f : test_sources()) {
    if (f.text.find(name) != std::string::npos && std::regex_search(f.text, test)) return true;
  }
  return false;
}

// What a page names, by kind, and what of it is not there.
struct check {
  int functions = 0;
  int tests = 0;
  int files = 0;
  std::vector<std::string> missing;
};

check check_page(const std::string& page) {
  // Code blocks show commands and output, not names of the code.
  static const std::regex fenced("```[^`]*```");
  const std::string prose = std::regex_replace(page, fenced, "");
  static const std::regex span("`([^`\\n]+)`");
  static const std::regex test_name(
      R"(^([A-Z][A-Za-z0-9]*)\.([A-Z][A-Za-z0-9]*[a-z][A-Za-z0-9]*)$)");
  static const std::regex code_name(R"(^(?:([A-Za-z_]\w*)::)?([A-Za-z_]\w*)(?:\(\))?$)");
  check c;
  for (auto it = std::sregex_iterator(prose.begin(), prose.end(), span);
       it != std::sregex_iterator(); ++it) {
    const std::string quoted = (*it)[1];
    std::smatch m;
    bool found;
    if (std::regex_match(quoted, m, test_name)) {
      c.tests++;
      found = test_exists(m[1], m[2]);
    } else if (quoted.find('/') != std::string::npos || quoted.ends_with(".cpp") ||
               quoted.ends_with(".h")) {
      c.files++;
      found = fs::exists(source_dir / quoted);
    } else if (std::regex_match(quoted, m, code_name)) {
      c.functions++;
      found = defined(m[1], m[2]);
    } else {
      continue;
    }
    if (!found) c.missing.push_back(quoted);
  }
  return c;
}

std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += "  `" + n + "`\n";
  return out;
}

TEST(DesignDoc, EveryFunctionTestAndFileItNamesExists) {
  const std::string page = read_file(source_dir / "doc" / "design.md");
  ASSERT_FALSE(page.empty());
  const check c = check_page(page);
  EXPECT_TRUE(c.missing.empty()) << "doc/design.md names what the tree does not have:\n"
                                 << listed(c.missing);
  // A page that lost its names, or a look-up that no longer finds them,
  // would pass the check above by checking nothing.
  EXPECT_GE(c.functions, 30);
  EXPECT_GE(c.tests, 15);
  EXPECT_GE(c.files, 4);
}

// The look-up itself, on names of each kind that are there and that are not.
struct lookup {
  const char* quoted;
  bool found;
};

void PrintTo(const lookup& l, std::ostream* os) { *os << l.quoted; }

class DesignDocLookup : public testing::TestWithParam<lookup> {};

TEST_P(DesignDocLookup, FindsOnlyWhatIsDefined) {
  const check c = check_page(std::string("see `") + GetParam().quoted + "` here");
  EXPECT_EQ(c.functions + c.tests + c.files, 1) << GetParam().quoted;
  EXPECT_EQ(c.missing.empty(), GetParam().found) << GetParam().quoted;
}

INSTANTIATE_TEST_SUITE_P(
    DesignDoc, DesignDocLookup,
    testing::Values(lookup{"getmessages", true}, lookup{"dos::commit_begin", true},
                    lookup{"dos::commit_begin()", true}, lookup{"writefailed", true},
                    lookup{"kllsource", true}, lookup{"Layout.NoOsHeaderOutsidePlatform", true},
                    lookup{"platform/doscommit.cpp", true},
                    // A name the page made up, or one that is gone.
                    lookup{"no_such_step", false}, lookup{"Layout.NoSuchTest", false},
                    lookup{"NoSuchSuite.NoOsHeaderOutsidePlatform", false},
                    lookup{"platform/no_such_file.cpp", false},
                    // Called or declared, but defined by nobody here.
                    lookup{"fsync", false}, lookup{"sync_file_range", false},
                    // Defined, but not in the namespace the page gives.
                    lookup{"closer::commit_begin", false}, lookup{"dos::close_later", false}));

}  // namespace
