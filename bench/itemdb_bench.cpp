// The item database beside raw SQLite doing the same inserts and reads in the same transaction
// mode (WAL, synchronous NORMAL, exclusive locking, one transaction per stored record).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <string>

#include "app/internal/db/itemdb/itemdb.h"
#include "app/internal/db/itemdb/user_db.h"

namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    dir_ = fs::temp_directory_path() / ("itemdb_bench_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  ~TempDir() { fs::remove_all(dir_); }
  std::string base() const { return (dir_ / "A").string(); }

 private:
  fs::path dir_;
};

model::FileSystemItem fileItem(std::uint64_t size) {
  model::FileSystemItem item;
  item.Name = "file";
  item.Size = size;
  item.Etag = "0123456789abcdef";
  item.ModifiedAt = model::Timestamp::FromUnix(1'700'000'000, 123'000'000);
  return item;
}

model::FileSystemItem folderItem() {
  model::FileSystemItem item;
  item.Dir = true;
  item.Name = "folder";
  return item;
}

std::unique_ptr<idb::DB> openDB(const TempDir& dir) {
  auto db = itemdb::NewUserDB("A", dir.base());
  if (!db) std::abort();
  return std::move(*db);
}

void check(bool ok, benchmark::State& state, const char* what) {
  if (!ok) state.SkipWithError(what);
}

// ---- creating 100k files ----

void BM_ItemDB_Create100kIn1000Folders(benchmark::State& state) {
  for (auto _ : state) {
    TempDir dir;
    auto db = openDB(dir);
    for (int f = 0; f < 1000; ++f) {
      check(db->CreateFileSystemItem("/d" + std::to_string(f), folderItem()).has_value(), state,
            "create folder");
    }
    for (int i = 0; i < 100'000; ++i) {
      check(db->CreateFileSystemItem("/d" + std::to_string(i % 1000) + "/f" + std::to_string(i),
                                     fileItem(static_cast<std::uint64_t>(i)))
                .has_value(),
            state, "create file");
    }
    check(db->Close().has_value(), state, "close");
  }
}
BENCHMARK(BM_ItemDB_Create100kIn1000Folders)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ItemDB_Create100kInOneFolder(benchmark::State& state) {
  for (auto _ : state) {
    TempDir dir;
    auto db = openDB(dir);
    check(db->CreateFileSystemItem("/d", folderItem()).has_value(), state, "create folder");
    for (int i = 0; i < 100'000; ++i) {
      check(db->CreateFileSystemItem("/d/f" + std::to_string(i),
                                     fileItem(static_cast<std::uint64_t>(i)))
                .has_value(),
            state, "create file");
    }
    check(db->Close().has_value(), state, "close");
  }
}
BENCHMARK(BM_ItemDB_Create100kInOneFolder)->Unit(benchmark::kMillisecond)->Iterations(1);

// The reference: the same number of records of the same size, each inserted in its own
// transaction into a table of the same shape.
class RawSQLite {
 public:
  explicit RawSQLite(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_exec(db_,
                 "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; "
                 "PRAGMA synchronous=NORMAL; CREATE TABLE IF NOT EXISTS fs "
                 "(key BLOB PRIMARY KEY, value BLOB) WITHOUT ROWID",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO fs (key, value) VALUES (?1, ?2)", -1, &put_,
                       nullptr);
    sqlite3_prepare_v2(db_, "SELECT value FROM fs WHERE key=?1", -1, &get_, nullptr);
  }
  ~RawSQLite() {
    sqlite3_finalize(put_);
    sqlite3_finalize(get_);
    sqlite3_close(db_);
  }
  bool Begin() {
    return sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  bool Commit() { return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK; }
  bool Insert(const std::string& key, const std::string& value) {
    sqlite3_bind_blob(put_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_blob(put_, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    const bool ok = sqlite3_step(put_) == SQLITE_DONE;
    sqlite3_reset(put_);
    return ok;
  }
  // One record in its own transaction.
  bool Put(const std::string& key, const std::string& value) {
    return Begin() && Insert(key, value) && Commit();
  }
  // Reads the keys in one read transaction; returns the bytes read.
  std::size_t GetAll(const std::vector<std::string>& keys) {
    std::size_t bytes = 0;
    sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    for (const auto& key : keys) {
      sqlite3_bind_blob(get_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
      if (sqlite3_step(get_) == SQLITE_ROW)
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(get_, 0));
      sqlite3_reset(get_);
    }
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    return bytes;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* put_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
};

void BM_RawSQLite_Insert100k(benchmark::State& state) {
  for (auto _ : state) {
    TempDir dir;
    RawSQLite raw(dir.base() + ".db");
    const int folders = static_cast<int>(state.range(0));
    const int batch = static_cast<int>(state.range(1));
    bool ok = raw.Begin();
    for (int i = 0; i < 100'000 + folders; ++i) {
      auto id = model::UUID::New();
      model::FileSystemItem item = fileItem(static_cast<std::uint64_t>(i));
      item.ID = *id;
      ok = ok && raw.Insert(id->Key(), item.JSONEncode());
      if ((i + 1) % batch == 0) ok = ok && raw.Commit() && raw.Begin();
    }
    check(ok && raw.Commit(), state, "insert");
  }
}
// Records per transaction: 1 as a store that writes each record at once, 256 as one that
// batches like the item database's deferred writes.
BENCHMARK(BM_RawSQLite_Insert100k)
    ->ArgNames({"folders", "per_tx"})
    ->Args({1000, 1})
    ->Args({1, 1})
    ->Args({1000, 256})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// ---- resolving a path eight levels deep ----

const std::vector<std::string> kLevels = {"/l1", "/l2", "/l3", "/l4", "/l5", "/l6", "/l7", "/l8"};

void BM_ItemDB_Resolve8DeepWarm(benchmark::State& state) {
  TempDir dir;
  auto db = openDB(dir);
  std::string path;
  for (const auto& level : kLevels) {
    path += level;
    check(db->CreateFileSystemItem(path, folderItem()).has_value(), state, "create");
  }
  check(db->GetFileSystemItem(path).has_value(), state, "warm");
  for (auto _ : state) {
    auto item = db->GetFileSystemItem(path);
    benchmark::DoNotOptimize(item);
  }
  (void)db->Close();
}
BENCHMARK(BM_ItemDB_Resolve8DeepWarm);

void BM_RawSQLite_Read9Records(benchmark::State& state) {
  TempDir dir;
  RawSQLite raw(dir.base() + ".db");
  std::vector<std::string> keys;
  for (int i = 0; i < 9; ++i) {
    auto id = model::UUID::New();
    model::FileSystemItem item = folderItem();
    item.ID = *id;
    item.Children["next"] = {*id};
    raw.Put(id->Key(), item.JSONEncode());
    keys.push_back(id->Key());
  }
  for (auto _ : state) benchmark::DoNotOptimize(raw.GetAll(keys));
}
BENCHMARK(BM_RawSQLite_Read9Records);

// ---- an update that changes nothing ----

void BM_ItemDB_UpdateNoChange(benchmark::State& state) {
  TempDir dir;
  auto db = openDB(dir);
  auto* impl = dynamic_cast<itemdb::userDB*>(db.get());
  const auto item = fileItem(7);
  check(db->CreateFileSystemItem("/f", item).has_value(), state, "create");
  const idb::FileSystemItemUpdate same{
      .ModifiedAt = item.ModifiedAt, .Size = 7u, .Etag = item.Etag, .Commited = item.Commited};
  check(impl->FlushDeferred().has_value(), state, "flush");
  const auto before = impl->StoreWrites();
  for (auto _ : state) {
    auto updated = db->UpdateFileSystemItem("/f", same);
    benchmark::DoNotOptimize(updated);
  }
  state.counters["writes"] = static_cast<double>(impl->StoreWrites() - before);
  (void)db->Close();
}
BENCHMARK(BM_ItemDB_UpdateNoChange);

void BM_RawSQLite_UpdateOneRecord(benchmark::State& state) {
  TempDir dir;
  RawSQLite raw(dir.base() + ".db");
  auto id = model::UUID::New();
  auto item = fileItem(7);
  item.ID = *id;
  const std::string value = item.JSONEncode();
  for (auto _ : state) check(raw.Put(id->Key(), value), state, "update");
}
BENCHMARK(BM_RawSQLite_UpdateOneRecord);

}  // namespace

BENCHMARK_MAIN();
