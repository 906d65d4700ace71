// The item database beside raw SQLite doing the same inserts and reads in the same transaction
// mode (WAL, synchronous NORMAL, exclusive locking). Every creation below has been committed
// when its call returns; the ways in are one caller, eighty concurrent callers (as the decision
// workers call it) and the batch operation (as the local walk calls it).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/internal/db/itemdb/itemdb.h"
#include "app/internal/db/itemdb/user_db.h"

namespace {

namespace fs = std::filesystem;

// Creates a directory under the system temp path, named with a random number, and removes it with
// its contents on destruction. base() gives "<dir>/A", the path handed to the store.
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

// The Etag and ModifiedAt are fixed, so file records differ only in size.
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

// Aborts when the store can't be opened, since no benchmark can run without it.
std::unique_ptr<idb::DB> openDB(const TempDir& dir) {
  auto db = itemdb::NewUserDB("A", dir.base());
  if (!db) std::abort();
  return std::move(*db);
}

// Marks the run as skipped but doesn't leave the loop; later steps still run.
void check(bool ok, benchmark::State& state, const char* what) {
  if (!ok) state.SkipWithError(what);
}

// ---- creating 100k files ----

void BM_ItemDB_Create100kIn1000Folders(benchmark::State& state) {
  // Each iteration opens a fresh store in a new directory, so the time includes opening and
  // closing.
  for (auto _ : state) {
    TempDir dir;
    auto db = openDB(dir);
    // All 1,000 folders exist before any file is created under them.
    for (int f = 0; f < 1000; ++f) {
      check(db->CreateFileSystemItem("/d" + std::to_string(f), folderItem()).has_value(), state,
            "create folder");
    }
    for (int i = 0; i < 100'000; ++i) {
      // File i goes to folder i % 1000; for example, f1234 lands in /d234, so each folder gets 100
      // files.
      check(db->CreateFileSystemItem("/d" + std::to_string(i % 1000) + "/f" + std::to_string(i),
                                     fileItem(static_cast<std::uint64_t>(i)))
                .has_value(),
            state, "create file");
    }
    // Closing inside the loop counts the final flush in the time.
    check(db->Close().has_value(), state, "close");
  }
}
BENCHMARK(BM_ItemDB_Create100kIn1000Folders)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ItemDB_Create100kInOneFolder(benchmark::State& state) {
  for (auto _ : state) {
    TempDir dir;
    auto db = openDB(dir);
    check(db->CreateFileSystemItem("/d", folderItem()).has_value(), state, "create folder");
    // All 100,000 files go under the single folder /d.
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

// Transactions committed and bytes put, opening included.
void countWrites(idb::DB& db, benchmark::State& state) {
  // A static_cast to the concrete type; it holds only for stores made by openDB.
  const auto& impl = static_cast<const itemdb::userDB&>(db);
  state.counters["commits"] = static_cast<double>(impl.StoreCommits());
  state.counters["MB_written"] = static_cast<double>(impl.StoreBytesWritten()) / 1e6;
}

// Files are created by eighty threads at once, each taking the next index, one call each.
void createConcurrently(idb::DB& db, int callers, int files, int folders, benchmark::State& state) {
  // Each thread takes i = next++ until it reaches files, so every index is created exactly once
  // across all threads.
  std::atomic<int> next{0};
  // Atomic because any of the threads may clear it.
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < files; i = next++) {
        // With one folder every file lands in /d0; with 1,000, f1234 goes to /d234.
        const std::string path = "/d" + std::to_string(i % folders) + "/f" + std::to_string(i);
        if (!db.CreateFileSystemItem(path, fileItem(static_cast<std::uint64_t>(i))).has_value())
          ok = false;
      }
    });
  }
  // All threads are joined before ok is read.
  for (auto& t : threads) t.join();
  check(ok.load(), state, "create file");
}

// The folders in one batch, then each folder's files in one batch of its own, as a walk
// adds a folder's listing.
void createInBatches(idb::DB& db, int files, int folders, int perBatch, benchmark::State& state) {
  std::vector<idb::FileSystemItemCreation> batch;
  // Sends the current batch, checks each returned error, and empties the batch.
  auto flush = [&] {
    for (const auto& err : db.CreateFileSystemItems(batch)) check(!err, state, "create");
    batch.clear();
  };
  for (int f = 0; f < folders; ++f) batch.push_back({"/d" + std::to_string(f), folderItem()});
  flush();
  for (int f = 0; f < folders; ++f) {
    // Folder f takes indexes f, f+folders, and so on. With 1,000 folders, /d3 gets 3, 1003, …,
    // 99003, which is 100 files.
    for (int i = f; i < files; i += folders) {
      batch.push_back({"/d" + std::to_string(f) + "/f" + std::to_string(i),
                       fileItem(static_cast<std::uint64_t>(i))});
      // Flushes at perBatch; the flush after the inner loop sends the rest. With one folder and
      // 1,000 per batch this sends 100 full batches and then one empty flush.
      if (static_cast<int>(batch.size()) == perBatch) flush();
    }
    flush();
  }
}

void BM_ItemDB_Create100k_80Callers(benchmark::State& state) {
  const int folders = static_cast<int>(state.range(0));
  for (auto _ : state) {
    TempDir dir;
    auto db = openDB(dir);
    std::vector<idb::FileSystemItemCreation> dirs;
    for (int f = 0; f < folders; ++f) dirs.push_back({"/d" + std::to_string(f), folderItem()});
    // All folders are created in one batch before the concurrent file creation starts.
    for (const auto& err : db->CreateFileSystemItems(dirs)) check(!err, state, "create folder");
    createConcurrently(*db, 80, 100'000, folders, state);
    countWrites(*db, state);
    check(db->Close().has_value(), state, "close");
  }
}
BENCHMARK(BM_ItemDB_Create100k_80Callers)
    ->ArgName("folders")
    ->Arg(1000)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_ItemDB_Create100k_Batches(benchmark::State& state) {
  const int folders = static_cast<int>(state.range(0));
  const int perBatch = static_cast<int>(state.range(1));
  for (auto _ : state) {
    TempDir dir;
    auto db = openDB(dir);
    createInBatches(*db, 100'000, folders, perBatch, state);
    countWrites(*db, state);
    check(db->Close().has_value(), state, "close");
  }
}
// 1,000 folders: one batch per folder's 100 files. One folder: batches of 1,000 files (a walk
// that hands over a large listing in parts) and the whole listing at once.
BENCHMARK(BM_ItemDB_Create100k_Batches)
    ->ArgNames({"folders", "per_batch"})
    ->Args({1000, 100})
    ->Args({1, 1000})
    ->Args({1, 100'000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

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
  // BEGIN IMMEDIATE takes the write lock at once instead of at the first write.
  bool Begin() {
    return sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  bool Commit() { return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK; }
  bool Insert(const std::string& key, const std::string& value) {
    // With SQLITE_STATIC, SQLite uses the caller's buffers without copying them, so key and value
    // must stay alive until the step below.
    sqlite3_bind_blob(put_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_blob(put_, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    const bool ok = sqlite3_step(put_) == SQLITE_DONE;
    // Resetting lets the same statement be bound and run again on the next call.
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
    // One read transaction covers every key.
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
    // Inserts 100,000 + folders records so the count matches the store's files plus folders;
    // {1000, 1} inserts 101,000.
    for (int i = 0; i < 100'000 + folders; ++i) {
      // A fresh UUID key for each record.
      auto id = model::UUID::New();
      model::FileSystemItem item = fileItem(static_cast<std::uint64_t>(i));
      item.ID = *id;
      ok = ok && raw.Insert(id->Key(), item.JSONEncode());
      // After every batch-th record, commits and opens the next transaction. The commit below
      // closes the last one, which may be empty.
      if ((i + 1) % batch == 0) ok = ok && raw.Commit() && raw.Begin();
    }
    check(ok && raw.Commit(), state, "insert");
  }
}
// Records per transaction: 1 as a store that writes each record at once, 80 as eighty callers
// sharing transactions, 100 and 1,000 as the batches above.
BENCHMARK(BM_RawSQLite_Insert100k)
    ->ArgNames({"folders", "per_tx"})
    ->Args({1000, 1})
    ->Args({1, 1})
    ->Args({1000, 80})
    ->Args({1000, 100})
    ->Args({1, 1000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// ---- resolving a path eight levels deep ----

const std::vector<std::string> kLevels = {"/l1", "/l2", "/l3", "/l4", "/l5", "/l6", "/l7", "/l8"};

void BM_ItemDB_Resolve8DeepWarm(benchmark::State& state) {
  TempDir dir;
  auto db = openDB(dir);
  std::string path;
  // After the loop, path is "/l1/l2/l3/l4/l5/l6/l7/l8", and each prefix was created as a folder.
  for (const auto& level : kLevels) {
    path += level;
    check(db->CreateFileSystemItem(path, folderItem()).has_value(), state, "create");
  }
  // One untimed read first, so the loop measures warm reads.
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
    // Each record's Children entry points at its own ID.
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
  // The cast gives access to StoreWrites, which the idb::DB interface doesn't offer.
  auto* impl = dynamic_cast<itemdb::userDB*>(db.get());
  const auto item = fileItem(7);
  check(db->CreateFileSystemItem("/f", item).has_value(), state, "create");
  // The update repeats every field of the created item; 7u matches fileItem(7).
  const idb::FileSystemItemUpdate same{
      .ModifiedAt = item.ModifiedAt, .Size = 7u, .Etag = item.Etag, .Commited = item.Commited};
  const auto before = impl->StoreWrites();
  for (auto _ : state) {
    auto updated = db->UpdateFileSystemItem("/f", same);
    benchmark::DoNotOptimize(updated);
  }
  // The number of store writes made by all the iterations together.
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
  // Each iteration rewrites the same record in its own transaction.
  for (auto _ : state) check(raw.Put(id->Key(), value), state, "update");
}
BENCHMARK(BM_RawSQLite_UpdateOneRecord);

}  // namespace

BENCHMARK_MAIN();
