// The processors of a POSIX process: its affinity mask where the system has
// one, else the processors online.

#include <unistd.h>

#if defined(__linux__)
#include <sched.h>
#endif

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

}  // namespace linksift
