/*
 * Fills the buffer with one BCryptGenRandom call on the system-preferred generator; any status
 * other than zero becomes an error without its code.
 */
#include <windows.h>
#include <bcrypt.h>

#include "x/uuidx/uuidx.h"

namespace uuidx {

errorx::Result<void> RandomBytes(std::span<std::byte> out) {
  const NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()),
                                          static_cast<ULONG>(out.size()),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status != 0) return errorx::Fail(errorx::New("random source failed"));
  return {};
}

}  // namespace uuidx
