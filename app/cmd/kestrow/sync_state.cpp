/*
 * Turns a SyncState into one line of JSON and back, stores it by writing a temporary sibling and
 * renaming it over the old file, and reads it back. DescribeSyncOf ties these together for a
 * reader in another process. It lists the storage folder, decodes each state file, picks the one
 * whose root matches and formats status lines. It asks ProcessAlive whether the recorded process
 * still runs, so a stale "running" flag is not believed. Writer and reader share only the file:
 * its suffix from StateFileOf and its JSON keys.
 */
#include "app/cmd/kestrow/sync_state.h"

#include <nlohmann/json.hpp>

#include "app/cmd/kestrow/system.h"
#include "app/internal/config/config.h"
#include "x/dirx/dirx.h"

namespace kestrow {

// Appends the suffix to the account's data path, so ".../acct-1" gives ".../acct-1-state.json";
// DescribeSyncOf finds the files by this same suffix.
std::string StateFileOf(const std::string& systemDataPath) {
  return systemDataPath + "-state.json";
}

std::string EncodeSyncState(const SyncState& s) {
  return nlohmann::json{{"pid", s.pid},
                        {"user", s.user},
                        {"root", s.root},
                        {"running", s.running},
                        {"phase", s.phase},
                        {"online", s.online},
                        {"onDemand", s.onDemand},
                        {"onDemandReason", s.onDemandReason},
                        {"waiting", s.waiting},
                        {"lastError", s.lastError},
                        {"updatedAt", s.updatedAt}}
      .dump();
}

errorx::Result<SyncState> DecodeSyncState(const std::string& text) {
  // With exceptions off, bad syntax yields a discarded value instead of a throw; an array such as
  // "[1]" parses but fails the object check.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return errorx::Fail(errorx::New("malformed synchronisation state"));
  }
  SyncState s;
  try {
    // Missing keys fall back to the defaults, so "{}" decodes to a default SyncState; a key of the
    // wrong type, such as "pid":"twelve", makes value() throw, and the catch turns that into the
    // same error.
    s.pid = j.value("pid", std::int64_t{0});
    s.user = j.value("user", std::string());
    s.root = j.value("root", std::string());
    s.running = j.value("running", false);
    s.phase = j.value("phase", std::string());
    s.online = j.value("online", false);
    s.onDemand = j.value("onDemand", false);
    s.onDemandReason = j.value("onDemandReason", std::string());
    s.waiting = j.value("waiting", std::int64_t{0});
    s.lastError = j.value("lastError", std::string());
    s.updatedAt = j.value("updatedAt", std::string());
  } catch (const nlohmann::json::exception&) {
    return errorx::Fail(errorx::New("malformed synchronisation state"));
  }
  return s;
}

// The state files go through dirx, whose Windows calls take the long form of the path: the
// profile folder may lie deeper than MAX_PATH.
errorx::Error WriteSyncState(const std::string& file, const SyncState& s) {
  // The temporary name ends in ".tmp" rather than "-state.json", so DescribeSyncOf's suffix filter
  // never reads a file mid-write.
  const std::string tmp = file + ".tmp";
  if (auto err = dirx::WriteWholeFile(tmp, EncodeSyncState(s) + "\n")) {
    return errorx::Wrap("error writing " + tmp, err);
  }
  if (auto err = dirx::RenameReplacing(tmp, file)) {
    return errorx::Wrap("error writing " + file, err);
  }
  return {};
}

errorx::Result<SyncState> ReadSyncState(const std::string& file) {
  auto text = dirx::ReadWholeFile(file);
  if (!text) return errorx::Fail(errorx::Wrap("cannot read " + file, text.error()));
  return DecodeSyncState(*text);
}

std::optional<std::string> DescribeSyncOf(const std::string& root) {
  auto dir = config::GetStoragePathRoot();
  if (!dir) return std::nullopt;
  auto folder = dirx::Dir::Open(*dir);
  if (!folder) return std::nullopt;
  auto names = folder->Names();
  if (!names) return std::nullopt;
  // Files that cannot be read or decoded are skipped, and so are files of other roots; the first
  // match in listing order wins. Failing to find or list the folder gives nullopt, just like an
  // unknown root.
  for (const std::string& name : *names) {
    if (!name.ends_with("-state.json")) continue;
    auto s = ReadSyncState(config::JoinPath(*dir, name));
    if (!s || s->root != root) continue;
    // A process that was killed leaves "running" behind; only a live process counts.
    const bool alive = s->running && ProcessAlive(s->pid);
    std::string out = "  sync root of: " + s->user + "\n";
    // A stopped sync shows only when it last reported and its last error, if any; the phase,
    // server, on-demand and waiting lines appear only for a live process.
    if (!alive) {
      out += "  synchronisation: not running (last state at " + s->updatedAt + ")\n";
      if (!s->lastError.empty()) out += "  last error:  " + s->lastError + "\n";
      return out;
    }
    out += "  synchronisation: " + s->phase + " (process " + std::to_string(s->pid) + ")\n";
    out += std::string("  server:      ") + (s->online ? "online" : "offline") + "\n";
    out += std::string("  files on demand: ") + (s->onDemand ? "active" : "not active");
    if (!s->onDemand && !s->onDemandReason.empty()) out += " (" + s->onDemandReason + ")";
    out += "\n";
    out += "  items waiting: " + std::to_string(s->waiting) + "\n";
    out += "  last error:  " + (s->lastError.empty() ? std::string("none") : s->lastError) + "\n";
    return out;
  }
  return std::nullopt;
}

}  // namespace kestrow
