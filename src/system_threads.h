// Threads of the system's own, with a small stack, and how many processors
// the process may run on: behind these functions each system's layer
// implements. Only the pipeline starts threads.
#pragma once

#include <cstddef>
#include <memory>

namespace linksift {

// The processors this process may run on (its affinity where the system has
// one), at least 1.
unsigned processor_count();

// A started thread; joined by join(), which must be called before it goes.
class SystemThread {
 public:
  SystemThread() = default;
  SystemThread(const SystemThread&) = delete;
  SystemThread& operator=(const SystemThread&) = delete;
  virtual ~SystemThread() = default;
  // Waits for the thread's body to return.
  virtual void join() = 0;
};

// Runs `body(argument)` on a new thread whose stack holds `stack_size`
// bytes; null when the system gives no thread (no memory, no thread left).
// `body` must not let an exception out.
std::unique_ptr<SystemThread> start_system_thread(void (*body)(void*), void* argument,
                                                  std::size_t stack_size);

}  // namespace linksift
