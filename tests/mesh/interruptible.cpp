#include "tests/mesh/interruptible.h"

#include <signal.h>

#include <thread>

namespace kelm::testmesh {

int RunInterruptible(const std::function<int()>& command, std::atomic<bool>* interrupted) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // A shell starts a background program with SIGINT ignored; this one
  // takes it all the same.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::atomic<bool> done{false};
  int status = 1;
  std::thread worker([&] {
    status = command();
    done = true;
  });
  timespec poll{0, 200 * 1000 * 1000};
  while (!done) {
    if (sigtimedwait(&stop, nullptr, &poll) > 0) *interrupted = true;
  }
  worker.join();
  return status;
}

}  // namespace kelm::testmesh
