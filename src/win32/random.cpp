// The system's random source on Windows: the preferred generator of the
// cryptography API.

#include <windows.h>

#include <bcrypt.h>

#include "system_random.h"

namespace linksift {

bool system_random_bytes(void* to, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(to);
  while (size > 0) {
    const ULONG piece = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
    if (BCryptGenRandom(nullptr, bytes, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
      return false;
    }
    bytes += piece;
    size -= piece;
  }
  return true;
}

}  // namespace linksift
