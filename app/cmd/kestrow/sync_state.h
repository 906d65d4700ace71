// The state of a running `kestrow sync`, shared with `kestrow status ROOT` in another process
// through a small JSON file beside the user's database: "<system data path>-state.json"
// ($HOME/Vantoro-Drive/ACCOUNT_ID-state.json).
//
// The sync process writes the file whenever the state changes (write to a temporary name, then
// rename, so a reader never sees half a file) and marks it stopped when it ends. A reader finds
// the file of a sync root by the root recorded in it, and trusts "running" only while the
// recorded process is alive, so a killed client shows as not running.
//
// Stateless functions; safe from any thread for distinct files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "x/errorx/errorx.h"

namespace kestrow {

struct SyncState {
  std::int64_t pid = 0;
  std::string user{};
  std::string root{};
  bool running = false;
  std::string phase{};  // "starting", "first synchronisation", "watching", "stopped"
  bool online = false;
  bool onDemand = false;         // other programs' reads are served on demand
  std::string onDemandReason{};  // why not, when not
  std::int64_t waiting = 0;      // items waiting to be synchronised
  std::string lastError{};
  std::string updatedAt{};  // RFC 3339, UTC

  friend bool operator==(const SyncState&, const SyncState&) = default;
};

std::string StateFileOf(const std::string& systemDataPath);
std::string EncodeSyncState(const SyncState& s);
errorx::Result<SyncState> DecodeSyncState(const std::string& text);
[[nodiscard]] errorx::Error WriteSyncState(const std::string& file, const SyncState& s);
errorx::Result<SyncState> ReadSyncState(const std::string& file);

// The lines that `status` adds for a sync root: the state of its synchronisation (from the
// state file below $HOME/Vantoro-Drive whose root is root). nullopt when root is no known
// sync root.
std::optional<std::string> DescribeSyncOf(const std::string& root);

}  // namespace kestrow
