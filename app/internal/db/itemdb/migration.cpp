#include "app/internal/db/itemdb/migration.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "app/internal/db/itemdb/user_db.h"
#include "app/internal/db/kvstore/kvstore.h"
#include "app/internal/db/model/model.h"
#include "app/internal/db/olddb/olddb.h"

namespace itemdb {
namespace {

namespace fs = std::filesystem;

std::string_view lastElement(std::string_view path) {
  if (path == "/") return path;
  const auto i = path.rfind('/');
  return i == std::string_view::npos ? path : path.substr(i + 1);
}

// Removes path; a missing file is no error.
errorx::Result<void> removeIfExists(const std::string& path) {
  std::error_code ec;
  fs::remove(fs::u8path(path), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return errorx::Fail(errorx::New("error removing " + path + ": " + ec.message()));
  }
  return {};
}

// SQLite's companions of a database file, which belong to that file only.
errorx::Result<void> removeCompanions(const std::string& dbPath) {
  ERRORX_TRY(removeIfExists(dbPath + "-wal"));
  return removeIfExists(dbPath + "-shm");
}

class Migrator {
 public:
  Migrator(olddb::UserDB& legacy, kvstore::Tx& tx) : legacy_(legacy), tx_(tx) {}

  errorx::Result<void> migrateItem(const std::string& path, const model::UUID& id) {
    // A legacy record that lists one of its ancestors (or itself) as a child would recurse for
    // ever; such a file is refused.
    if (!visited_.insert(path).second) {
      return errorx::Fail(errorx::New("item " + path + " is listed twice"));
    }
    auto legacy = legacy_.GetFileSystemItem(path);
    if (!legacy) return errorx::Fail(legacy.error());
    model::FileSystemItem item;
    item.ID = id;
    item.Dir = legacy->Dir;
    item.Name = std::string(lastElement(path));
    item.ModifiedAt = legacy->ModifiedAt;
    item.Size = legacy->Size;
    item.Etag = legacy->Etag;
    item.Commited = legacy->Commited;
    for (const auto& childPath : legacy->Children) {
      auto childID = model::UUID::New();
      if (!childID) return errorx::Fail(childID.error());
      ERRORX_TRY(migrateItem(childPath, *childID));
      item.Children[std::string(lastElement(childPath))] = model::FileSystemItemChild{*childID};
    }
    return tx_.Put(kBucketFS, id.Key(), item.JSONEncode());
  }

 private:
  olddb::UserDB& legacy_;
  kvstore::Tx& tx_;
  std::set<std::string> visited_;
};

errorx::Result<void> migrate(std::string_view authId, const std::string& systemDataPath,
                             clockx::Clock& clock) {
  const std::string dbPath = systemDataPath + ".db";
  const std::string newPath = systemDataPath + ".db.new";

  // A new file left by an earlier failed run is discarded.
  ERRORX_TRY(removeIfExists(newPath));
  ERRORX_TRY(removeCompanions(newPath));

  auto legacy = olddb::UserDB::New(authId, systemDataPath, clock);
  if (!legacy) return errorx::Fail(legacy.error());
  auto fresh = kvstore::Store::Open(newPath, kvstore::OpenOptions{.clock = &clock});
  if (!fresh) {
    (void)(*legacy)->Close();
    return errorx::Fail(fresh.error());
  }
  auto converted = (*fresh)->Update([&](kvstore::Tx& tx) -> errorx::Result<void> {
    for (auto name : {kBucketFS, kBucketMeta}) {
      if (auto r = tx.CreateBucketIfNotExists(name); !r) {
        return errorx::Fail(
            errorx::Wrap("failed to create bucket " + std::string(name) + ": %w", r.error()));
      }
    }
    Migrator migrator(**legacy, tx);
    return migrator.migrateItem("/", model::UUID{});
  });
  auto legacyClosed = (*legacy)->Close();
  auto freshClosed = (*fresh)->Close();
  if (!converted) return converted;
  if (!legacyClosed) return legacyClosed;
  if (!freshClosed) return freshClosed;

  // The complete new file replaces the old one in a single rename, so a crash leaves one or the
  // other in place, never neither. The old file's write-ahead log must not be applied to it.
  ERRORX_TRY(removeCompanions(dbPath));
  std::error_code ec;
  fs::rename(fs::u8path(newPath), fs::u8path(dbPath), ec);
  if (ec) return errorx::Fail(errorx::New("error renaming " + newPath + ": " + ec.message()));
  (void)removeIfExists(newPath + ".lock");
  return {};
}

}  // namespace

errorx::Result<bool> checkIfLegacyDB(const std::string& systemDataPath, clockx::Clock& clock) {
  auto store = kvstore::Store::Open(systemDataPath + ".db", kvstore::OpenOptions{.clock = &clock});
  if (!store) return errorx::Fail(store.error());
  bool legacy = false;
  auto read = (*store)->View([&](kvstore::Tx& tx) -> errorx::Result<void> {
    auto exists = tx.BucketExists(kBucketFS);
    if (!exists) return errorx::Fail(exists.error());
    if (!*exists) return {};
    auto root = tx.Get(kBucketFS, "/");
    if (!root) return errorx::Fail(root.error());
    legacy = root->has_value();
    return {};
  });
  auto closed = (*store)->Close();
  if (!read) return errorx::Fail(read.error());
  if (!closed) return errorx::Fail(closed.error());
  return legacy;
}

errorx::Result<void> doMigration(std::string_view authId, const std::string& systemDataPath,
                                 clockx::Clock& clock) {
  auto r = migrate(authId, systemDataPath, clock);
  if (!r) return errorx::Fail(errorx::New("Error migrating db: " + r.error().Message()));
  return {};
}

}  // namespace itemdb
