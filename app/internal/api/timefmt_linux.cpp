/*
 * Reads the local zone's UTC offset at t from localtime_r's tm_gmtoff, giving 0 when the
 * conversion fails.
 */
#include <time.h>

#include "app/internal/api/timefmt.h"

namespace api {

int LocalOffsetSeconds(std::chrono::sys_seconds t) {
  time_t secs = static_cast<time_t>(t.time_since_epoch().count());
  struct tm local {};
  if (localtime_r(&secs, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

}  // namespace api
