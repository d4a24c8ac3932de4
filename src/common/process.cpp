/*
 * Changes process-wide state: with SIGPIPE ignored, writing to a closed pipe fails with EPIPE.
 */
#include "common/process.h"

#include <csignal>

#include "common/fs.h"
#include "common/machine.h"

namespace printprep {

void setUpProcess() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  installInterruptCleanup();
  limitMallocArenas();
  keepLargeBlocksMapped();
}

}  // namespace printprep
