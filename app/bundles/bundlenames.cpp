/*
 * Derives the file names that belong to a bundle by appending to its name, and recovers the
 * bundle's name by cutting the ending off and putting the rest through is_bundle_name. The
 * recovered name keeps the case it was found in, so two results compare reliably only after
 * lowercased.
 */
#include "app/bundles/bundlenames.h"

#include <cstring>

#include "app/base/vorn.h"

namespace {

constexpr std::size_t bundlelength = 12;  // 8 hex digits, a dot, 3 characters

bool is_hex(char c) {
  c = downcase(c);
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool is_alnum(char c) {
  c = downcase(c);
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
}

// True when `s` ends in `suffix`, ignoring case.
bool ends_with(const std::string& s, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  // Without this the unsigned subtraction below would wrap for a name shorter than the suffix.
  if (s.size() < n) return false;
  for (std::size_t i = 0; i < n; i++) {
    if (downcase(s[s.size() - n + i]) != downcase(suffix[i])) return false;
  }
  return true;
}

}  // namespace

bool is_bundle_name(const char* name) {
  // Comes first because the fixed indexes below, up to 11, rely on it.
  if (std::strlen(name) != bundlelength) return false;
  for (int i = 0; i < 8; i++) {
    if (!is_hex(name[i])) return false;
  }
  if (name[8] != '.') return false;
  static const char* const days[] = {"mo", "tu", "we", "th", "fr", "sa", "su"};
  const char day[] = {downcase(name[9]), downcase(name[10]), '\0'};
  bool weekday = false;
  for (const char* d : days) weekday = weekday || std::strcmp(day, d) == 0;
  return weekday && is_alnum(name[11]);
}

std::string unpacking_name(const std::string& bundle) { return bundle + ".unp"; }

std::string bundle_of_unpacking(const char* name) {
  const std::string s = name;
  if (!ends_with(s, ".unp")) return "";
  std::string bundle = s.substr(0, s.size() - 4);
  return is_bundle_name(bundle.c_str()) ? bundle : "";
}

std::string member_name(const std::string& bundle, unsigned k) {
  return bundle + "." + std::to_string(k) + ".pkw";
}

std::string bundle_of_member(const char* name) {
  const std::string s = name;
  // The 6 is a dot, one digit and ".pkw". In "0000fff3.su0.12.pkw", 19 characters, the number is
  // the 19 - 4 - 12 - 1 = 2 characters from index 13: "12".
  if (!ends_with(s, ".pkw") || s.size() < bundlelength + 6) return "";
  const std::string bundle = s.substr(0, bundlelength);
  if (!is_bundle_name(bundle.c_str()) || s[bundlelength] != '.') return "";
  // The member's number: digits, the first not 0.
  const std::string number = s.substr(bundlelength + 1, s.size() - 4 - bundlelength - 1);
  // Nine digits at most, so a member numbered 1000000000 or more, or 0, would not be traced back
  // to its bundle.
  if (number.empty() || number.size() > 9 || number[0] == '0') return "";
  for (char c : number) {
    if (c < '0' || c > '9') return "";
  }
  return bundle;
}

std::string damaged_name(const std::string& bundle) { return bundle + ".bad"; }

std::string lowercased(const std::string& name) {
  std::string out = name;
  for (char& c : out) c = downcase(c);
  return out;
}
