/*
 * Makes the whole process ignore three signals.
 */
#include "platform/signals.h"

#include <signal.h>

#include <initializer_list>

namespace pc {

void survive_lost_console_and_size_limits() {
  // Ignoring survives exec, so run_shell must reset the same three.
  for (const int sig : {SIGHUP, SIGPIPE, SIGXFSZ}) ::signal(sig, SIG_IGN);
}

}  // namespace pc
