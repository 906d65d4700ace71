// Package syncx: a typed concurrent map and a mutex-guarded value.
//
// Map spreads its entries over a fixed number of independently locked shards, so tasks working
// on different keys rarely wait for each other. Range visits one shard at a time on a snapshot of
// it: entries stored or deleted during the walk may or may not be visited, and f may itself use
// the map. All operations are safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace syncx {

template <class K, class V, class Hash = std::hash<K>>
class Map {
 public:
  // Inserts or replaces the value of k.
  void Store(const K& k, V v) {
    Shard& s = ShardOf(k);
    std::lock_guard lock(s.mu);
    s.m.insert_or_assign(k, std::move(v));
  }

  // A copy of k's value, or nothing.
  std::optional<V> Load(const K& k) const {
    const Shard& s = ShardOf(k);
    std::lock_guard lock(s.mu);
    auto it = s.m.find(k);
    if (it == s.m.end()) return std::nullopt;
    return it->second;
  }

  // As Load, removing k in the same step.
  std::optional<V> LoadAndDelete(const K& k) {
    Shard& s = ShardOf(k);
    std::lock_guard lock(s.mu);
    auto it = s.m.find(k);
    if (it == s.m.end()) return std::nullopt;
    std::optional<V> v(std::move(it->second));
    s.m.erase(it);
    return v;
  }

  void Delete(const K& k) {
    Shard& s = ShardOf(k);
    std::lock_guard lock(s.mu);
    s.m.erase(k);
  }

  // Removes k only when pred accepts its current value; the check and the removal are one step.
  // True when k was removed.
  template <class Pred>
  bool DeleteIf(const K& k, Pred pred) {
    Shard& s = ShardOf(k);
    std::lock_guard lock(s.mu);
    auto it = s.m.find(k);
    if (it == s.m.end() || !pred(std::as_const(it->second))) return false;
    s.m.erase(it);
    return true;
  }

  // Calls f(k, v) for each entry until f returns false. No order is fixed.
  void Range(const std::function<bool(const K&, const V&)>& f) const {
    for (const Shard& s : shards_) {
      std::vector<std::pair<K, V>> snapshot;
      {
        std::lock_guard lock(s.mu);
        snapshot.assign(s.m.begin(), s.m.end());
      }
      for (const auto& [k, v] : snapshot) {
        if (!f(k, v)) return;
      }
    }
  }

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<K, V, Hash> m;  // guarded by mu
  };
  Shard& ShardOf(const K& k) { return shards_[Hash{}(k) % kShards]; }
  const Shard& ShardOf(const K& k) const { return shards_[Hash{}(k) % kShards]; }

  std::array<Shard, kShards> shards_;
};

// A value read and replaced under a mutex; nothing is held across calls.
template <class T>
class SafeVar {
 public:
  SafeVar() = default;
  explicit SafeVar(T v) : v_(std::move(v)) {}
  T Get() const {
    std::lock_guard lock(lck_);
    return v_;
  }
  void Set(T v) {
    std::lock_guard lock(lck_);
    v_ = std::move(v);
  }

 private:
  T v_;  // guarded by lck_
  mutable std::mutex lck_;
};

}  // namespace syncx
