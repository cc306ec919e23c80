// Processors and threads on Windows: no signal reaches a thread there, the
// console's events come on a thread of the system's own.

#include <utility>

#include "system_threads.h"

namespace linksift {

unsigned processor_count() { return std::thread::hardware_concurrency(); }

std::thread start_thread_apart_from_signals(std::function<void()> body) {
  return std::thread(std::move(body));
}

}  // namespace linksift
