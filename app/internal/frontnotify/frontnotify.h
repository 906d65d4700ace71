// Package frontnotify: the progress notifications that a user's session sends to the user
// interface (the window's web front end, or the progress display of the headless client).
//
// Handle is what a session is given: each operation stores the latest figures of its kind and
// returns at once; how and when they are shown is the implementation's business (the window's
// emitter sends the latest of each kind once a second). Implementations are called from any
// thread of any session, several at once, and must never block.
#pragma once

#include <cstdint>

namespace frontnotify {

class Handle {
 public:
  virtual ~Handle() = default;
  // The remote tree cache being built: folders answered and folders asked for so far.
  virtual void NotifyProgressBuildingCache(std::int64_t current, std::int64_t total) = 0;
  // The local walk: folders walked and folders known so far.
  virtual void NotifyProgressCheckingChanges(std::int64_t current, std::int64_t total) = 0;
  // A legacy item database being converted.
  virtual void NotifyProgressMigratingDB(std::int64_t current, std::int64_t total) = 0;
  // Decisions waiting to be carried out.
  virtual void NotifyTotalSyncRemainingItems(std::int64_t total) = 0;
};

}  // namespace frontnotify
