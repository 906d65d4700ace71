#include "app/internal/controller/user/moved_back.h"

#include <algorithm>
#include <chrono>

namespace user {
namespace {

// Long enough for any report of a rename to arrive; short enough that a forgotten entry cannot
// swallow a later rename of the user's along the same path.
constexpr auto kReportWithin = std::chrono::minutes(1);

}  // namespace

void movedBack::Expect(const std::string& from, const std::string& to, clockx::MonoTime now) {
  std::lock_guard lock(mu_);
  entries_.push_back({from, to, now});
}

void movedBack::Forget(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const entry& e) { return e.from == from && e.to == to; });
  if (it != entries_.end()) entries_.erase(it);
}

bool movedBack::Take(const std::string& from, const std::string& to, clockx::MonoTime now) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [now](const entry& e) { return now - e.at > kReportWithin; });
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const entry& e) { return e.from == from && e.to == to; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

}  // namespace user
