/*
 * Implements the injected faults and the request journal, each guarded by its own mutex. Test-side
 * calls arm entries in one list per kind, and the server's Before call uses them up in a fixed
 * order: hang, stop, one matching delay, a pending 401, the first matching failure, then one
 * matching cut. One condition variable wakes held requests, WaitHeld and WaitNoneHeld, so releases
 * and changes to held_ are followed by notify_all.
 */
#include "tools/devserver/faults.h"

#include <thread>

namespace devserver {

void Faults::FailNext(const std::string& path, int status, int count, std::string body) {
  std::lock_guard lock(mu_);
  failures_.push_back(Armed{path, status, count, std::move(body)});
}

void Faults::UnauthorizedNext(int count) {
  std::lock_guard lock(mu_);
  unauthorized_ += count;
}

void Faults::DelayNext(const std::string& path, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delays_.emplace_back(path, delay);
}

void Faults::CutNextDownload(const std::string& path, std::uint64_t afterBytes) {
  std::lock_guard lock(mu_);
  cuts_.emplace_back(path, afterBytes);
}

void Faults::Hang() {
  std::lock_guard lock(mu_);
  hung_ = true;
}

void Faults::Resume() {
  {
    std::lock_guard lock(mu_);
    hung_ = false;
  }
  cv_.notify_all();
}

bool Faults::WaitHeld(int n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return held_ >= n || shutdown_; });
  return held_ >= n;
}

void Faults::WaitNoneHeld() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return held_ == 0; });
}

void Faults::Clear() {
  {
    std::lock_guard lock(mu_);
    failures_.clear();
    unauthorized_ = 0;
    delays_.clear();
    cuts_.clear();
    hung_ = false;
  }
  cv_.notify_all();
}

void Faults::Shutdown() {
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    hung_ = false;
  }
  cv_.notify_all();
}

Faults::Verdict Faults::Before(const std::string& path) {
  std::unique_lock lock(mu_);
  // held_ counts the waiting requests, and notifying after the increment lets WaitHeld see the new
  // count. Shutdown also ends the wait, and the check below then answers 503.
  if (hung_) {
    ++held_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hung_ || shutdown_; });
    --held_;
    cv_.notify_all();
  }
  if (shutdown_) {
    Verdict stopped;
    stopped.status = 503;
    return stopped;
  }
  auto matches = [&](const std::string& p) { return p.empty() || p == path; };
  for (auto it = delays_.begin(); it != delays_.end(); ++it) {
    if (!matches(it->first)) continue;
    auto delay = it->second;
    delays_.erase(it);
    // Only the first matching delay is used up per request. Shutdown ends the wait early, but the
    // request still goes on through the checks below.
    cv_.wait_for(lock, delay, [&] { return shutdown_; });
    break;
  }
  Verdict v;
  // A pending 401 applies to any path and comes before armed failures. So a request can use up a
  // delay and still get 401, while the failures stay armed.
  if (unauthorized_ > 0) {
    --unauthorized_;
    v.status = 401;
    return v;
  }
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (!matches(it->path)) continue;
    v.status = it->status;
    v.body = it->body;
    // Example: count 3 answers three matching requests and then the entry is removed. A count of 0
    // or less still answers once.
    if (--it->count <= 0) failures_.erase(it);
    return v;
  }
  for (auto it = cuts_.begin(); it != cuts_.end(); ++it) {
    if (!matches(it->first)) continue;
    v.cutAfter = it->second;
    cuts_.erase(it);
    break;
  }
  return v;
}

void Journal::Add(JournalEntry e) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(e));
  // Only the latest 10000 entries are kept; the oldest is dropped first.
  if (entries_.size() > 10000) entries_.pop_front();
}

std::vector<JournalEntry> Journal::Entries() {
  std::lock_guard lock(mu_);
  return {entries_.begin(), entries_.end()};
}

void Journal::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

}  // namespace devserver
