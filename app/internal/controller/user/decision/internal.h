// What the package's source files share beside the record.
#pragma once

#include "app/internal/controller/user/decision/handle.h"
#include "app/internal/db/model/model.h"
#include "x/logx/logx.h"

namespace decision {

// A server time as the database stores it; every year the server can send is kept.
inline model::Timestamp timestampOf(api::Time t) {
  const std::int64_t ms = t.time_since_epoch().count();
  std::int64_t sec = ms / 1000;
  std::int64_t rest = ms % 1000;
  if (rest < 0) {
    rest += 1000;
    sec -= 1;
  }
  return model::Timestamp::FromUnix(sec, static_cast<std::int32_t>(rest * 1'000'000));
}

}  // namespace decision
