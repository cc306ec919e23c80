// Large blocks of memory for the tables that grow with the items of a run,
// behind one function that each system's layer implements.
#pragma once

#include <cstddef>

namespace linksift {

// The size of the large pages that large blocks are aligned to.
inline constexpr std::size_t kLargePageSize = std::size_t{2} << 20;

// Tells the system that the block of `size` bytes at `block`, aligned to
// kLargePageSize, is to be used whole: it may map it in large pages, which
// take fewer faults and fewer address translations than small ones. Does
// nothing where the system takes no such advice.
void advise_whole_use(void* block, std::size_t size);

}  // namespace linksift
