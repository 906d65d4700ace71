// Package kvstore: an embedded transactional key/value store with named buckets, on SQLite.
//
// One file holds the buckets; each bucket is a table (key BLOB PRIMARY KEY, value BLOB) WITHOUT
// ROWID, so keys and values are kept byte for byte. The file runs in WAL mode with synchronous
// NORMAL: a crash of the program or of the machine never corrupts it and loses at most the
// transactions of the last moments.
//
// Open is exclusive: it first takes an advisory lock on the companion file "<path>.lock",
// waiting at most OpenOptions::lockTimeout (2 s), then opens SQLite in its exclusive locking
// mode. A second Open of the same file, from this process or another, fails with an error that
// names the file. A file that is not a database fails Open with SQLite's error.
//
// A Store is owned by one object; its transactions may run from any thread and are serialised
// (one transaction at a time). The function given to View or Update must not start another
// transaction on the same store.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "x/clockx/clockx.h"
#include "x/errorx/errorx.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kvstore {

struct OpenOptions {
  // Measures the wait for the lock file.
  clockx::Clock* clock = &clockx::Real();
  clockx::Duration lockTimeout = std::chrono::seconds(2);
};

class Store;

// A transaction handed to the function of View or Update; valid only during that call.
class Tx {
 public:
  [[nodiscard]] errorx::Result<bool> BucketExists(std::string_view bucket);
  // Write transactions only.
  [[nodiscard]] errorx::Result<void> CreateBucketIfNotExists(std::string_view bucket);
  // The value under key, or nullopt when the key or the bucket is absent.
  [[nodiscard]] errorx::Result<std::optional<std::string>> Get(std::string_view bucket,
                                                               std::string_view key);
  // Write transactions only; the bucket must exist.
  [[nodiscard]] errorx::Result<void> Put(std::string_view bucket, std::string_view key,
                                         std::string_view value);
  // Write transactions only; deleting an absent key is no error.
  [[nodiscard]] errorx::Result<void> Delete(std::string_view bucket, std::string_view key);
  // Calls fn for every record of the bucket whose key starts with prefix, in key order; stops at
  // fn's first error. An absent bucket holds nothing.
  [[nodiscard]] errorx::Result<void> ForEachPrefix(
      std::string_view bucket, std::string_view prefix,
      const std::function<errorx::Result<void>(std::string_view key, std::string_view value)>& fn);
  // Write transactions only; deletes every record whose key starts with prefix. An absent
  // bucket is no error.
  [[nodiscard]] errorx::Result<void> DeletePrefix(std::string_view bucket, std::string_view prefix);
  // Calls fn for every record of the bucket in key order; stops at fn's first error.
  [[nodiscard]] errorx::Result<void> ForEach(
      std::string_view bucket,
      const std::function<errorx::Result<void>(std::string_view key, std::string_view value)>& fn);

 private:
  friend class Store;
  Tx(Store& store, bool writable) : store_(store), writable_(writable) {}
  errorx::Result<void> requireWritable() const;

  Store& store_;
  bool writable_;
  std::set<std::string, std::less<>> created_;  // buckets created in this transaction
  std::uint64_t writes_ = 0;                    // puts and deletes in this transaction
  std::uint64_t bytes_ = 0;                     // key and value bytes put in this transaction
};

class Store {
 public:
  // Opens (creating with mode 0600 when missing) the database file at path.
  [[nodiscard]] static errorx::Result<std::unique_ptr<Store>> Open(const std::string& path,
                                                                   const OpenOptions& options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs fn in a read transaction.
  [[nodiscard]] errorx::Result<void> View(const std::function<errorx::Result<void>(Tx&)>& fn);
  // Runs fn in a write transaction: committed when fn succeeds, rolled back when it fails.
  [[nodiscard]] errorx::Result<void> Update(const std::function<errorx::Result<void>(Tx&)>& fn);

  // Closes the file and releases the lock; later transactions fail. Closing twice is harmless.
  errorx::Result<void> Close();

  const std::string& Path() const { return path_; }
  // Puts and deletes committed so far.
  std::uint64_t Writes() const { return writes_.load(std::memory_order_relaxed); }
  // Key and value bytes of the puts committed so far.
  std::uint64_t BytesWritten() const { return bytes_.load(std::memory_order_relaxed); }
  // Write transactions committed so far.
  std::uint64_t Commits() const { return commits_.load(std::memory_order_relaxed); }

 private:
  friend class Tx;
  explicit Store(std::string path) : path_(std::move(path)) {}
  errorx::Result<sqlite3_stmt*> prepare(const std::string& sql);
  errorx::Error sqliteError(std::string_view what) const;
  errorx::Result<void> exec(const char* sql);
  errorx::Result<void> run(bool writable, const std::function<errorx::Result<void>(Tx&)>& fn);
  void closeLocked();

  const std::string path_;
  std::mutex mu_;                               // one transaction at a time
  sqlite3* db_ = nullptr;                       // guarded by mu_
  std::map<std::string, sqlite3_stmt*> stmts_;  // guarded by mu_
  std::set<std::string, std::less<>> buckets_;  // guarded by mu_
  std::intptr_t lock_ = -1;                     // guarded by mu_; the lock file's handle
  std::atomic<std::uint64_t> writes_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> commits_{0};
};

}  // namespace kvstore
