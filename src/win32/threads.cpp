// The processors of a Windows process: the bits of its affinity mask.

#include <windows.h>

#include "system_threads.h"

namespace linksift {

unsigned processor_count() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
  unsigned count = 0;
  for (; process != 0; process &= process - 1) ++count;
  return count;
}

}  // namespace linksift
