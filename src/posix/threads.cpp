// The POSIX threads the pipeline runs on, and the processors of the process:
// its affinity mask where the system has one, else the processors online.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include <initializer_list>
#include <new>

#include "system_threads.h"

namespace linksift {

unsigned processor_count() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

namespace {

class PosixThread final : public SystemThread {
 public:
  explicit PosixThread(pthread_t thread) : thread_(thread) {}
  void join() override { ::pthread_join(thread_, nullptr); }

 private:
  pthread_t thread_;
};

struct Start {
  void (*body)(void*);
  void* argument;
};

void* run(void* start) {
  const Start begun = *static_cast<Start*>(start);
  delete static_cast<Start*>(start);
  begun.body(begun.argument);
  return nullptr;
}

}  // namespace

std::unique_ptr<SystemThread> start_system_thread(void (*body)(void*), void* argument,
                                                  std::size_t stack_size) {
  Start* start = new (std::nothrow) Start{body, argument};
  if (start == nullptr) return nullptr;
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) {
    delete start;
    return nullptr;
  }
  ::pthread_attr_setstacksize(&attributes, stack_size);
  // The thread starts with the signals blocked that are sent to the
  // process, so that they reach the run's thread, whose waits they are to
  // cut short; a fault of the thread's own still reaches it.
  sigset_t blocked;
  sigset_t previous;
  sigfillset(&blocked);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) {
    sigdelset(&blocked, fault);
  }
  ::pthread_sigmask(SIG_SETMASK, &blocked, &previous);
  pthread_t id;
  const int error = ::pthread_create(&id, &attributes, run, start);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::pthread_attr_destroy(&attributes);
  if (error != 0) {
    delete start;
    return nullptr;
  }
  auto thread = std::unique_ptr<PosixThread>(new (std::nothrow) PosixThread(id));
  if (!thread) {
    // Without a handle to join it by, the thread is waited for here.
    ::pthread_join(id, nullptr);
    return nullptr;
  }
  return thread;
}

}  // namespace linksift
