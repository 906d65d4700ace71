// What `kestrow sync` shows while it works: three figures (building the remote cache, checking
// local changes, items waiting to be synchronised) and event lines ("first synchronisation
// complete", errors, stopping).
//
// On a terminal the figures are bars redrawn in place below the event lines; otherwise each
// figure is printed as a plain line when it changed, so that logs and scripts read one line per
// change. The figures are stored by any thread at any time (the session's notifications);
// Render, called once a second by the owner's ticker and at the end, writes what changed.
// Event lines are written at once.
//
// Owned by the sync command; every method is safe from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace kestrow {

class Progress {
 public:
  // out: where to write; terminal: whether out is a terminal (bars) or not (plain lines).
  Progress(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}

  void BuildingCache(std::int64_t done, std::int64_t total);
  void CheckingChanges(std::int64_t done, std::int64_t total);
  void Waiting(std::int64_t items);

  // Writes one event line (above the bars on a terminal).
  void Say(const std::string& line);
  // Writes the figures that changed since the last call.
  void Render();
  // Clears the bars from a terminal, for the last lines of the program.
  void Finish();

  // "[#####-----]" of width cells for done of total (an empty bar when total <= 0).
  static std::string Bar(std::int64_t done, std::int64_t total, int width);

 private:
  struct Figure {
    std::int64_t done = -1;
    std::int64_t total = -1;
    bool changed = false;
  };
  void drawBarsLocked();
  void clearBarsLocked();

  std::FILE* const out_;
  const bool terminal_;
  std::mutex mu_;
  Figure cache_, checking_, waiting_;  // guarded by mu_
  int barLines_ = 0;                   // guarded by mu_: bar lines now on the terminal
};

}  // namespace kestrow
