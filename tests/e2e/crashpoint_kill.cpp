// Crash marks for the crash tests: VORN_CRASHPOINT="<where>:<n>" kills the
// process with SIGKILL at the n-th mark named <where>, as a power cut would
// stop it: no exit handlers, no stream flushing.
#include "platform/crashpoint.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

void crashpoint(const char* where) {
  static long seen = 0;
  const char* wanted = std::getenv("VORN_CRASHPOINT");
  if (wanted == nullptr) return;
  const char* colon = std::strrchr(wanted, ':');
  if (colon == nullptr) return;
  if (std::string(wanted, colon) != where) return;
  if (++seen == std::atol(colon + 1)) ::kill(::getpid(), SIGKILL);
}
