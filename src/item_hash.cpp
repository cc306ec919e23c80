// The key of the item hash.

#include "item_hash.h"

#include <chrono>

#include "system_random.h"

namespace linksift {

HashKey fresh_hash_key() {
  HashKey key;
  if (system_random_bytes(&key, sizeof key)) return key;
  // Mixed through the hash, so that every bit of the clocks and of the
  // addresses reaches both halves.
  const auto now = static_cast<std::uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  const auto wall = static_cast<std::uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count());
  const std::uint64_t here = reinterpret_cast<std::uintptr_t>(&key);
  const std::uint64_t code = reinterpret_cast<std::uintptr_t>(&fresh_hash_key);
  const std::uint64_t seed[] = {now, wall, here, code};
  const std::string_view bytes(reinterpret_cast<const char*>(seed), sizeof seed);
  return {sip_hash<2, 4>({now, here}, bytes), sip_hash<2, 4>({wall, code}, bytes)};
}

}  // namespace linksift
