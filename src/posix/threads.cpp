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

struct Start {
  void (*body)(void*);
  void* argument;
};

// The start record lives in the handle, which the starting thread frees: a
// thread that frees memory gets an arena of the allocator's own, which
// costs far more address space than the thread's stack.
class PosixThread final : public SystemThread {
 public:
  explicit PosixThread(const Start& start) : start_(start) {}
  void join() override { ::pthread_join(thread_, nullptr); }
  // Starts the thread; false when the system gives none.
  bool start(const pthread_attr_t& attributes) {
    return ::pthread_create(&thread_, &attributes, run, &start_) == 0;
  }

 private:
  static void* run(void* start) {
    const Start begun = *static_cast<const Start*>(start);
    begun.body(begun.argument);
    return nullptr;
  }

  pthread_t thread_{};
  Start start_;
};

}  // namespace

std::unique_ptr<SystemThread> start_system_thread(void (*body)(void*), void* argument,
                                                  std::size_t stack_size) {
  // The handle is had before the thread starts, so that a started thread
  // always has one to be joined by.
  auto thread = std::unique_ptr<PosixThread>(new (std::nothrow) PosixThread(Start{body, argument}));
  if (!thread) return nullptr;
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return nullptr;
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
  const bool started = thread->start(attributes);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::pthread_attr_destroy(&attributes);
  if (!started) return nullptr;
  return thread;
}

}  // namespace linksift
