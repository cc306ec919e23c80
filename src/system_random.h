// The system's random source, behind one function that each system's layer
// implements.
#pragma once

#include <cstddef>

namespace linksift {

// Fills the `size` bytes at `to` from the system's random source (bytes fit
// for keys). Returns false, with the bytes unspecified, when the source
// cannot be read.
bool system_random_bytes(void* to, std::size_t size);

}  // namespace linksift
