/*
 * Records three progress figures from any thread under one mutex and writes them to out_. Store
 * marks a figure changed only when its value differs. Render then either erases and redraws all
 * three bars on a terminal, or prints one plain line for each changed figure that has a total; in
 * both cases it clears the changed flags afterwards. Say and Finish erase the bars first.
 * barLines_ counts the lines just drawn, so clearBarsLocked moves up and erases exactly those
 * lines.
 */
#include "app/cmd/kestrow/progress.h"

namespace kestrow {

namespace {

// A notification that repeats the stored numbers leaves changed as it was. So Waiting(7) sent
// twice gives one line, not two.
void Store(std::mutex& mu, std::int64_t done, std::int64_t total, auto& figure) {
  std::lock_guard lock(mu);
  if (figure.done == done && figure.total == total) return;
  figure.done = done;
  figure.total = total;
  figure.changed = true;
}

}  // namespace

void Progress::BuildingCache(std::int64_t done, std::int64_t total) {
  Store(mu_, done, total, cache_);
}

void Progress::CheckingChanges(std::int64_t done, std::int64_t total) {
  Store(mu_, done, total, checking_);
}

void Progress::Waiting(std::int64_t items) {
  // Stores the count as both done and total, so the total >= 0 test in Render passes once any
  // count has arrived.
  Store(mu_, items, items, waiting_);
}

std::string Progress::Bar(std::int64_t done, std::int64_t total, int width) {
  int filled = 0;
  if (total > 0) {
    // For example, done 5 of 10 in 30 cells gives 5*30/10 = 15 '#'. Done is clamped to total, so 9
    // of 4 fills the bar.
    filled = static_cast<int>(std::min<std::int64_t>(done, total) * width / total);
  }
  return "[" + std::string(static_cast<std::size_t>(filled), '#') +
         std::string(static_cast<std::size_t>(width - filled), '-') + "]";
}

void Progress::Say(const std::string& line) {
  std::lock_guard lock(mu_);
  // When not on a terminal barLines_ stays 0, so no escape codes are written.
  clearBarsLocked();
  std::fprintf(out_, "%s\n", line.c_str());
  if (terminal_) drawBarsLocked();
  std::fflush(out_);
}

void Progress::Render() {
  std::lock_guard lock(mu_);
  if (terminal_) {
    if (!cache_.changed && !checking_.changed && !waiting_.changed) return;
    clearBarsLocked();
    drawBarsLocked();
  } else {
    // A total still at -1 means the figure was never reported, and no line is printed for it.
    if (cache_.changed && cache_.total >= 0) {
      std::fprintf(out_, "building remote cache: %lld/%lld folders\n",
                   static_cast<long long>(cache_.done), static_cast<long long>(cache_.total));
    }
    if (checking_.changed && checking_.total >= 0) {
      std::fprintf(out_, "checking changes: %lld/%lld folders\n",
                   static_cast<long long>(checking_.done), static_cast<long long>(checking_.total));
    }
    if (waiting_.changed && waiting_.total >= 0) {
      std::fprintf(out_, "items waiting: %lld\n", static_cast<long long>(waiting_.done));
    }
  }
  // The flags are cleared in both modes, so the next Render writes only later changes.
  cache_.changed = checking_.changed = waiting_.changed = false;
  std::fflush(out_);
}

void Progress::Finish() {
  std::lock_guard lock(mu_);
  clearBarsLocked();
  std::fflush(out_);
}

void Progress::drawBarsLocked() {
  auto line = [&](const char* label, const Figure& f, const char* unit) {
    std::fprintf(out_, "%-22s %s %lld/%lld %s\n", label, Bar(f.done, f.total, 30).c_str(),
                 static_cast<long long>(std::max<std::int64_t>(f.done, 0)),
                 static_cast<long long>(std::max<std::int64_t>(f.total, 0)), unit);
  };
  line("building remote cache", cache_, "folders");
  line("checking changes", checking_, "folders");
  std::fprintf(out_, "%-22s %lld\n", "items waiting",
               static_cast<long long>(std::max<std::int64_t>(waiting_.done, 0)));
  // The two bars plus the waiting line make three lines; clearBarsLocked relies on this count.
  barLines_ = 3;
}

void Progress::clearBarsLocked() {
  // Up one line and erase it, once per bar line.
  for (; barLines_ > 0; --barLines_) std::fputs("\x1b[1A\x1b[2K", out_);
}

}  // namespace kestrow
