/*
 * Finds the local offset at t by converting t to local and UTC broken-down times, reading both
 * back as UTC and subtracting; a failure gives 0.
 */
#include <time.h>

#include "app/internal/api/timefmt.h"

namespace api {

int LocalOffsetSeconds(std::chrono::sys_seconds t) {
  __time64_t secs = static_cast<__time64_t>(t.time_since_epoch().count());
  struct tm local {};
  struct tm utc {};
  if (_localtime64_s(&local, &secs) != 0 || _gmtime64_s(&utc, &secs) != 0) return 0;
  local.tm_isdst = 0;
  utc.tm_isdst = 0;
  return static_cast<int>(_mkgmtime64(&local) - _mkgmtime64(&utc));
}

}  // namespace api
