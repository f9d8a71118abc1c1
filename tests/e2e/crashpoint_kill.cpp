// Crash marks for the end-to-end tests, linked only into vorn_crashtest.
//
// VORN_CRASHPOINT="<where>:<n>" kills the process with SIGKILL at the n-th
// mark named <where>, as a power cut would stop it: no exit handlers, no
// stream flushing. VORN_STOPPOINT="<where>:<n>" stops it there with SIGSTOP
// instead, so that a test can change the directory under a run at an exact
// step (hold a packet open, say) and let it go on with SIGCONT.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "platform/crashpoint.h"

namespace {

// True when `variable` names the mark `where` and this is its n-th call.
bool due(const char* variable, const char* where) {
  static std::map<std::string, long> seen;
  const char* wanted = std::getenv(variable);
  if (wanted == nullptr) return false;
  const char* colon = std::strrchr(wanted, ':');
  if (colon == nullptr || std::string(wanted, colon) != where) return false;
  return ++seen[std::string(variable) + where] == std::atol(colon + 1);
}

}  // namespace

void crashpoint(const char* where) {
  if (due("VORN_CRASHPOINT", where)) ::kill(::getpid(), SIGKILL);
  if (due("VORN_STOPPOINT", where)) ::kill(::getpid(), SIGSTOP);
}
