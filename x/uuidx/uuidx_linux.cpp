/*
 * Fills the buffer from getrandom, looping because one call may return fewer bytes than asked, and
 * retrying when a signal interrupts it (EINTR).
 */
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "x/uuidx/uuidx.h"

namespace uuidx {

errorx::Result<void> RandomBytes(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorx::Fail(errorx::New(std::string("random source failed: ") + std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace uuidx
