/*
 * Implements Store and Tx over one SQLite connection. Open takes the companion lock file, opens
 * the database in exclusive WAL mode and loads every existing table name as the bucket set. run
 * serialises each View and Update under mu_ and wraps the caller's function in BEGIN and then
 * COMMIT or ROLLBACK. Tx methods check the bucket name and the in-memory set before building SQL,
 * and they reuse statements that prepare caches by SQL text. StmtScope resets a cached statement
 * after each use so the next call can run it from the start.
 */
#include "app/internal/db/kvstore/kvstore.h"

#include <sqlite3.h>

#include "app/internal/db/kvstore/filelock.h"
#include "app/internal/db/kvstore/sqlite_file.h"

namespace kvstore {
namespace {

// Bucket names become table names, so only plain identifiers are accepted.
bool validBucketName(std::string_view name) {
  // Names are pasted between double quotes into SQL text. Allowing only 1 to 64 ASCII letters,
  // digits and underscores keeps quotes and semicolons out of that text.
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

errorx::Error badBucket(std::string_view name) {
  return errorx::New("invalid bucket name \"" + std::string(name) + "\"");
}

errorx::Error missingBucket(std::string_view name) {
  return errorx::New("bucket " + std::string(name) + " not found");
}

// Resets a prepared statement when it leaves scope, whatever way out.
class StmtScope {
 public:
  explicit StmtScope(sqlite3_stmt* stmt) : stmt_(stmt) {}
  // Reset lets the statement step from the start on its next use. Clearing bindings drops the
  // pointers to caller bytes bound with SQLITE_STATIC, which may be gone by then.
  ~StmtScope() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  StmtScope(const StmtScope&) = delete;
  StmtScope& operator=(const StmtScope&) = delete;

 private:
  sqlite3_stmt* stmt_;
};

int bindBlob(sqlite3_stmt* stmt, int index, std::string_view bytes) {
  // A zero-length blob must still be a blob, not NULL.
  static const char kEmpty = 0;
  // SQLITE_STATIC makes SQLite read the bytes in place without copying them, so the caller's
  // buffer must outlive the statement's use until StmtScope resets it.
  return sqlite3_bind_blob64(stmt, index, bytes.empty() ? &kEmpty : bytes.data(), bytes.size(),
                             SQLITE_STATIC);
}

std::string_view columnBlob(sqlite3_stmt* stmt, int index) {
  const void* data = sqlite3_column_blob(stmt, index);
  const int size = sqlite3_column_bytes(stmt, index);
  // NULL columns and zero-length blobs both come back as an empty view. The view points into
  // SQLite's buffer and is valid only until the next step or reset.
  if (data == nullptr || size <= 0) return {};
  return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

// The smallest key above every key that starts with prefix, or nullopt when there is none
// (the prefix is empty or all 0xff bytes).
std::optional<std::string> prefixEnd(std::string_view prefix) {
  // Drops trailing 0xff bytes and increments the last byte that remains. For example, "ab" gives
  // "ac", "a\xff" gives "b", "\xfe\xff" gives "\xff", and "\xff\xff" gives nullopt.
  std::string end(prefix);
  while (!end.empty()) {
    auto& last = reinterpret_cast<unsigned char&>(end.back());
    if (last != 0xff) {
      ++last;
      return end;
    }
    end.pop_back();
  }
  return std::nullopt;
}

}  // namespace

// ---- Store ----

errorx::Result<std::unique_ptr<Store>> Store::Open(const std::string& path,
                                                   const OpenOptions& options) {
  // The store exists before the lock so that fail below can undo whatever has been opened; if the
  // lock fails there is nothing to undo yet.
  std::unique_ptr<Store> store(new Store(path));
  auto lock = AcquireFileLock(path + ".lock", *options.clock, options.lockTimeout);
  if (!lock) return errorx::Fail(lock.error());
  store->lock_ = *lock;

  // Each later failure releases the connection and the lock here. Afterwards the unique_ptr
  // deletes the store, and the destructor's Close finds both already released.
  auto fail = [&](errorx::Error err) -> errorx::Result<std::unique_ptr<Store>> {
    store->closeLocked();
    return errorx::Fail(std::move(err));
  };

  if (auto created = CreatePrivateFile(path); !created) return fail(created.error());
  const SqliteFile file = SqliteFileOf(path);
  if (sqlite3_open_v2(file.name.c_str(), &store->db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      file.vfs) != SQLITE_OK) {
    // sqlite3_open_v2 leaves the handle null only when it could not allocate it. Otherwise the
    // handle carries the error message that sqliteError reads, and fail closes it.
    if (store->db_ == nullptr)
      return fail(errorx::New("error opening " + path + ": out of memory"));
    return fail(store->sqliteError("error opening " + path));
  }
  // Extended codes refine error codes only. SQLITE_ROW and SQLITE_DONE have no extended forms, so
  // the comparisons below still hold.
  sqlite3_extended_result_codes(store->db_, 1);
  // Exclusive locking first: WAL then needs no shared-memory file and no other connection can
  // slip in. These statements also read the header, so a file that is not a database fails here.
  if (auto r = store->exec("PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; "
                           "PRAGMA synchronous=NORMAL; PRAGMA cache_size=-65536; "
                           "PRAGMA wal_autocheckpoint=8192;");
      !r) {
    return fail(r.error());
  }
  // Every table in the file counts as a bucket, and Tx methods consult this set instead of
  // querying the schema on each call.
  auto stmt = store->prepare("SELECT name FROM sqlite_master WHERE type='table'");
  if (!stmt) return fail(stmt.error());
  {
    StmtScope scope(*stmt);
    int rc;
    while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
      store->buckets_.emplace(reinterpret_cast<const char*>(sqlite3_column_text(*stmt, 0)));
    }
    if (rc != SQLITE_DONE) return fail(store->sqliteError("error reading " + path));
  }
  return store;
}

Store::~Store() {
  (void)Close();
}

errorx::Result<void> Store::Close() {
  std::lock_guard lock(mu_);
  // When both are already released, an earlier Close or a failed Open has cleaned up, so there is
  // nothing to do or report.
  if (db_ == nullptr && lock_ < 0) return {};
  std::string err;
  // Every statement must be finalised first, or sqlite3_close returns SQLITE_BUSY and leaves the
  // connection open.
  for (auto& [sql, stmt] : stmts_) sqlite3_finalize(stmt);
  stmts_.clear();
  // The message is read while db_ is still set. The lock is released below even when the close
  // fails.
  if (db_ != nullptr && sqlite3_close(db_) != SQLITE_OK) err = sqlite3_errmsg(db_);
  db_ = nullptr;
  if (lock_ >= 0) ReleaseFileLock(lock_);
  lock_ = -1;
  if (!err.empty()) return errorx::Fail(errorx::New("error closing " + path_ + ": " + err));
  return {};
}

// Same release steps as Close, but without taking mu_ or reporting close errors. Open calls it on
// failure, before the store is handed to anyone.
void Store::closeLocked() {
  for (auto& [sql, stmt] : stmts_) sqlite3_finalize(stmt);
  stmts_.clear();
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
  if (lock_ >= 0) ReleaseFileLock(lock_);
  lock_ = -1;
}

errorx::Error Store::sqliteError(std::string_view what) const {
  std::string text(what);
  text += ": ";
  text += db_ != nullptr ? sqlite3_errmsg(db_) : "database is closed";
  return errorx::New(std::move(text));
}

errorx::Result<void> Store::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return errorx::Fail(sqliteError("error in " + path_));
  }
  return {};
}

errorx::Result<sqlite3_stmt*> Store::prepare(const std::string& sql) {
  // The cache key is the full SQL text, which includes the bucket name, so each bucket gets its
  // own cached statements. Every call with the same text shares one statement, which is why
  // ForEach prepares its own.
  if (auto it = stmts_.find(sql); it != stmts_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt, nullptr) != SQLITE_OK) {
    return errorx::Fail(sqliteError("error in " + path_));
  }
  stmts_.emplace(sql, stmt);
  return stmt;
}

errorx::Result<void> Store::View(const std::function<errorx::Result<void>(Tx&)>& fn) {
  return run(false, fn);
}

errorx::Result<void> Store::Update(const std::function<errorx::Result<void>(Tx&)>& fn) {
  return run(true, fn);
}

errorx::Result<void> Store::run(bool writable, const std::function<errorx::Result<void>(Tx&)>& fn) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return errorx::Fail(errorx::New("database " + path_ + " is closed"));
  // BEGIN IMMEDIATE takes the write lock at the start, so a write transaction never has to upgrade
  // from reading later. A plain BEGIN defers locking until the first read.
  ERRORX_TRY(exec(writable ? "BEGIN IMMEDIATE" : "BEGIN"));
  Tx tx(*this, writable);
  auto result = fn(tx);
  if (result) {
    // A failed COMMIT replaces the success so that it goes through the rollback branch below.
    if (auto committed = exec("COMMIT"); !committed) result = committed;
  }
  if (!result) {
    // After some errors SQLite has already ended the transaction itself. A nonzero autocommit
    // means nothing is open, and a ROLLBACK would then fail.
    if (sqlite3_get_autocommit(db_) == 0) (void)exec("ROLLBACK");
    // Tables created in the rolled-back transaction vanish with it, so their names must leave the
    // set as well. Otherwise Put would treat them as existing. Buckets that existed before are not
    // in created_ and stay.
    for (const auto& name : tx.created_) buckets_.erase(name);
    return result;
  }
  // Counters move only after a successful commit. A View adds zero, because Put, Delete and
  // DeletePrefix first require a writable Tx.
  writes_.fetch_add(tx.writes_, std::memory_order_relaxed);
  bytes_.fetch_add(tx.bytes_, std::memory_order_relaxed);
  if (writable) commits_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

// ---- Tx ----

errorx::Result<void> Tx::requireWritable() const {
  if (!writable_) return errorx::Fail(errorx::New("write in a read-only transaction"));
  return {};
}

// Callers start with this call, so a bad name is rejected before any SQL is built. The answer
// comes from the in-memory set, not the schema.
errorx::Result<bool> Tx::BucketExists(std::string_view bucket) {
  if (!validBucketName(bucket)) return errorx::Fail(badBucket(bucket));
  return store_.buckets_.contains(bucket);
}

errorx::Result<void> Tx::CreateBucketIfNotExists(std::string_view bucket) {
  ERRORX_TRY(requireWritable());
  if (!validBucketName(bucket)) return errorx::Fail(badBucket(bucket));
  // A bucket already in the set needs no SQL, so a repeated call succeeds at once.
  if (store_.buckets_.contains(bucket)) return {};
  const std::string sql = "CREATE TABLE IF NOT EXISTS \"" + std::string(bucket) +
                          "\" (key BLOB PRIMARY KEY, value BLOB) WITHOUT ROWID";
  ERRORX_TRY(store_.exec(sql.c_str()));
  store_.buckets_.emplace(bucket);
  // Added to buckets_ at once so that later calls in this transaction see it. created_ records it
  // for removal should the transaction roll back.
  created_.emplace(bucket);
  return {};
}

errorx::Result<std::optional<std::string>> Tx::Get(std::string_view bucket, std::string_view key) {
  ERRORX_TRY(BucketExists(bucket));
  // ERRORX_TRY above checks only the name, and its bool is discarded. An absent bucket therefore
  // reads as no value rather than as an error.
  if (!store_.buckets_.contains(bucket)) return std::optional<std::string>();
  auto stmt = store_.prepare("SELECT value FROM \"" + std::string(bucket) + "\" WHERE key=?1");
  if (!stmt) return errorx::Fail(stmt.error());
  StmtScope scope(*stmt);
  bindBlob(*stmt, 1, key);
  const int rc = sqlite3_step(*stmt);
  // SQLITE_DONE on the first step means no row has this key.
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return errorx::Fail(store_.sqliteError("error reading " + store_.path_));
  // Copied, because the column bytes are valid only until StmtScope resets the statement.
  return std::optional<std::string>(std::string(columnBlob(*stmt, 0)));
}

errorx::Result<void> Tx::Put(std::string_view bucket, std::string_view key,
                             std::string_view value) {
  ERRORX_TRY(requireWritable());
  ERRORX_TRY(BucketExists(bucket));
  // Writing needs an existing bucket; unlike Get, an absent bucket is an error here, and nothing
  // is created on demand.
  if (!store_.buckets_.contains(bucket)) return errorx::Fail(missingBucket(bucket));
  // INSERT OR REPLACE overwrites the value of an existing key instead of failing on the primary
  // key.
  auto stmt = store_.prepare("INSERT OR REPLACE INTO \"" + std::string(bucket) +
                             "\" (key, value) VALUES (?1, ?2)");
  if (!stmt) return errorx::Fail(stmt.error());
  StmtScope scope(*stmt);
  bindBlob(*stmt, 1, key);
  bindBlob(*stmt, 2, value);
  if (sqlite3_step(*stmt) != SQLITE_DONE) {
    return errorx::Fail(store_.sqliteError("error writing " + store_.path_));
  }
  ++writes_;
  // Counts key plus value for each put, overwrites included; putting "k" with "v" adds 2.
  bytes_ += key.size() + value.size();
  return {};
}

errorx::Result<void> Tx::Delete(std::string_view bucket, std::string_view key) {
  ERRORX_TRY(requireWritable());
  ERRORX_TRY(BucketExists(bucket));
  if (!store_.buckets_.contains(bucket)) return errorx::Fail(missingBucket(bucket));
  auto stmt = store_.prepare("DELETE FROM \"" + std::string(bucket) + "\" WHERE key=?1");
  if (!stmt) return errorx::Fail(stmt.error());
  StmtScope scope(*stmt);
  bindBlob(*stmt, 1, key);
  // Deleting a missing key still ends with SQLITE_DONE, so it succeeds and still counts as one
  // write.
  if (sqlite3_step(*stmt) != SQLITE_DONE) {
    return errorx::Fail(store_.sqliteError("error writing " + store_.path_));
  }
  ++writes_;
  return {};
}

errorx::Result<void> Tx::ForEachPrefix(
    std::string_view bucket, std::string_view prefix,
    const std::function<errorx::Result<void>(std::string_view, std::string_view)>& fn) {
  ERRORX_TRY(BucketExists(bucket));
  if (!store_.buckets_.contains(bucket)) return {};
  // Under bytewise blob order, the range from prefix up to but not including end holds exactly the
  // keys that start with prefix. For prefix "a\xff" the end is "b", so "a\xff\x01" falls inside
  // and "b" does not. With no end, every key at or above prefix already starts with it.
  const auto end = prefixEnd(prefix);
  const std::string table = "\"" + std::string(bucket) + "\"";
  auto stmt = store_.prepare(
      end ? "SELECT key, value FROM " + table + " WHERE key >= ?1 AND key < ?2 ORDER BY key"
          : "SELECT key, value FROM " + table + " WHERE key >= ?1 ORDER BY key");
  if (!stmt) return errorx::Fail(stmt.error());
  StmtScope scope(*stmt);
  bindBlob(*stmt, 1, prefix);
  if (end) bindBlob(*stmt, 2, *end);
  int rc;
  while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
    const auto key = columnBlob(*stmt, 0);
    // Rows come in key order, so the first key without the prefix would end the walk; with the
    // bounds above, every row returned already has it.
    if (!key.starts_with(prefix)) break;
    ERRORX_TRY(fn(key, columnBlob(*stmt, 1)));
  }
  // A break on a key leaves rc at SQLITE_ROW, and an error from fn has already returned. So only
  // codes other than ROW and DONE are read errors.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    return errorx::Fail(store_.sqliteError("error reading " + store_.path_));
  }
  return {};
}

errorx::Result<void> Tx::DeletePrefix(std::string_view bucket, std::string_view prefix) {
  ERRORX_TRY(requireWritable());
  ERRORX_TRY(BucketExists(bucket));
  // There is nothing to delete from an absent bucket, so this succeeds, whereas Delete reports a
  // missing bucket.
  if (!store_.buckets_.contains(bucket)) return {};
  const auto end = prefixEnd(prefix);
  const std::string table = "\"" + std::string(bucket) + "\"";
  auto stmt = store_.prepare(end ? "DELETE FROM " + table + " WHERE key >= ?1 AND key < ?2"
                                 : "DELETE FROM " + table + " WHERE key >= ?1");
  if (!stmt) return errorx::Fail(stmt.error());
  StmtScope scope(*stmt);
  bindBlob(*stmt, 1, prefix);
  if (end) bindBlob(*stmt, 2, *end);
  if (sqlite3_step(*stmt) != SQLITE_DONE) {
    return errorx::Fail(store_.sqliteError("error writing " + store_.path_));
  }
  // sqlite3_changes reports the rows this DELETE removed, so a prefix matching five keys adds 5.
  writes_ += static_cast<std::uint64_t>(sqlite3_changes(store_.db_));
  return {};
}

errorx::Result<void> Tx::ForEach(
    std::string_view bucket,
    const std::function<errorx::Result<void>(std::string_view, std::string_view)>& fn) {
  ERRORX_TRY(BucketExists(bucket));
  if (!store_.buckets_.contains(bucket)) return errorx::Fail(missingBucket(bucket));
  // Not a cached statement: fn may read the same bucket with Get meanwhile.
  const std::string sql = "SELECT key, value FROM \"" + std::string(bucket) + "\" ORDER BY key";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(store_.db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    return errorx::Fail(store_.sqliteError("error reading " + store_.path_));
  }
  errorx::Result<void> result;
  int rc;
  // The loop ends on fn's first error or on the first step result that is not a row.
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    result = fn(columnBlob(stmt, 0), columnBlob(stmt, 1));
    if (!result) break;
  }
  // An error from fn wins over the step code, which is still SQLITE_ROW after a break. Only a loop
  // that ends on something other than DONE becomes a read error.
  if (result && rc != SQLITE_DONE) {
    result = errorx::Fail(store_.sqliteError("error reading " + store_.path_));
  }
  // Finalised on each path out after prepare, since Close never sees a statement that is outside
  // the cache.
  sqlite3_finalize(stmt);
  return result;
}

}  // namespace kvstore
