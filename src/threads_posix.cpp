// Processors and threads on a POSIX system.

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <utility>

#include "system_threads.h"

namespace linksift {

unsigned processor_count() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the processors this thread may run on: one confined to 2 of 8 gets 2.
  // When the call fails, the library's count is used, which may be 0.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  return std::thread::hardware_concurrency();
}

std::thread start_thread_apart_from_signals(std::function<void()> body) {
  sigset_t blocked;
  sigset_t before;
  // A new thread inherits its creator's mask, so the blocking comes before the creation. A
  // thread's own faults stay deliverable.
  sigfillset(&blocked);
  for (const int own : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
    sigdelset(&blocked, own);
  }
  ::pthread_sigmask(SIG_BLOCK, &blocked, &before);
  try {
    std::thread thread(std::move(body));
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return thread;
  } catch (...) {
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    throw;
  }
}

}  // namespace linksift
