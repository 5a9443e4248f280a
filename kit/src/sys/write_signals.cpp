/*
 * Lets writes to a closed pipe or beyond the file size limit fail with an error instead of ending
 * the process.
 */
#include "kit/sys/write_signals.h"

#include <csignal>

namespace kit::sys {

void ignore_write_signals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace kit::sys
