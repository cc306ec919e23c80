// Large blocks on POSIX systems: transparent huge pages where the kernel
// offers them for the blocks it is advised of.

#include <sys/mman.h>

#include "system_memory.h"

namespace linksift {

void advise_whole_use(void* block, std::size_t size) {
#if defined(MADV_HUGEPAGE)
  // Advice is no promise: a system without large pages keeps small ones.
  ::madvise(block, size, MADV_HUGEPAGE);
#else
  (void)block;
  (void)size;
#endif
}

}  // namespace linksift
