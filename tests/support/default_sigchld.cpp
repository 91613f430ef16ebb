#include <csignal>

// Every test program waits for the children it forks, its own and those of its death tests:
// started with SIGCHLD ignored, the kernel would reap them first and every wait would fail, so
// each program sets the default action, and unblocks it, itself before any test runs.
namespace {
[[maybe_unused]] const bool childrenAreWaitedFor = [] {
  sigset_t childSignal;
  sigemptyset(&childSignal);
  sigaddset(&childSignal, SIGCHLD);
  return std::signal(SIGCHLD, SIG_DFL) != SIG_ERR &&
         pthread_sigmask(SIG_UNBLOCK, &childSignal, nullptr) == 0;
}();
}  // namespace
