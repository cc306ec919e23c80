// Large blocks on Windows: large pages need a privilege that a user's
// process does not hold, so the blocks keep the ordinary pages.

#include "system_memory.h"

namespace linksift {

void advise_whole_use(void*, std::size_t) {}

}  // namespace linksift
