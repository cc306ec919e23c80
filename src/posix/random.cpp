// The system's random source on POSIX systems: getrandom where the C library
// and the kernel have it, /dev/urandom otherwise.

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/random.h>
#endif

#include "system_random.h"

namespace linksift {

namespace {

bool read_urandom(unsigned char* to, std::size_t size) {
  int fd;
  do {
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  while (size > 0) {
    const ssize_t n = ::read(fd, to, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    to += n;
    size -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  return size == 0;
}

}  // namespace

bool system_random_bytes(void* to, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(to);
#if defined(__linux__)
  while (size > 0) {
    const ssize_t n = ::getrandom(bytes, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A kernel without the call, or one that refuses it.
      if (errno == ENOSYS || errno == EPERM) break;
      return false;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  if (size == 0) return true;
#endif
  return read_urandom(bytes, size);
}

}  // namespace linksift
