#include "app/internal/db/itemdb/migration.h"

#include <set>
#include <vector>

#include "app/internal/db/itemdb/user_db.h"
#include "app/internal/db/kvstore/kvstore.h"
#include "app/internal/db/model/model.h"
#include "app/internal/db/olddb/olddb.h"
#include "x/dirx/dirx.h"

namespace itemdb {
namespace {

std::string_view lastElement(std::string_view path) {
  if (path == "/") return path;
  const auto i = path.rfind('/');
  return i == std::string_view::npos ? path : path.substr(i + 1);
}

// Removes path; a missing file is no error. Through dirx, whose Windows calls take the long
// form of the path: the profile folder may lie deeper than MAX_PATH.
errorx::Result<void> removeIfExists(const std::string& path) {
  if (auto err = dirx::Remove(path); err && !errorx::Is(err, dirx::ErrNotExist)) {
    return errorx::Fail(err);
  }
  return {};
}

// SQLite's companions of a database file, which belong to that file only.
errorx::Result<void> removeCompanions(const std::string& dbPath) {
  ERRORX_TRY(removeIfExists(dbPath + "-wal"));
  return removeIfExists(dbPath + "-shm");
}

// Converts the tree depth first, every child record written before its parent. The walk keeps
// its own stack instead of recursing: a legacy record may list a child that lists another, to
// any depth, and the thread's stack must not bound what a file can hold.
class Migrator {
 public:
  Migrator(olddb::UserDB& legacy, kvstore::Tx& tx) : legacy_(legacy), tx_(tx) {}

  errorx::Result<void> migrateTree(const std::string& rootPath, const model::UUID& rootID) {
    std::vector<Frame> stack;
    ERRORX_TRY(enter(stack, rootPath, rootID));
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next < top.childPaths.size()) {
        std::string childPath = std::move(top.childPaths[top.next++]);
        auto childID = model::UUID::New();
        if (!childID) return errorx::Fail(childID.error());
        top.item.Children[std::string(lastElement(childPath))] =
            model::FileSystemItemChild{*childID};
        ERRORX_TRY(enter(stack, childPath, *childID));  // may move top
        continue;
      }
      ERRORX_TRY(tx_.Put(kBucketFS, top.item.ID.Key(), top.item.JSONEncode()));
      stack.pop_back();
    }
    return {};
  }

 private:
  // One item whose children are being converted.
  struct Frame {
    model::FileSystemItem item;
    std::vector<std::string> childPaths;
    std::size_t next = 0;
  };

  // Reads the legacy record at path and pushes the item it becomes.
  errorx::Result<void> enter(std::vector<Frame>& stack, const std::string& path,
                             const model::UUID& id) {
    // A legacy record that lists one of its ancestors (or itself) as a child would loop for
    // ever; such a file is refused.
    if (!visited_.insert(path).second) {
      return errorx::Fail(errorx::New("item " + path + " is listed twice"));
    }
    auto legacy = legacy_.GetFileSystemItem(path);
    if (!legacy) return errorx::Fail(legacy.error());
    Frame frame;
    frame.item.ID = id;
    frame.item.Dir = legacy->Dir;
    frame.item.Name = std::string(lastElement(path));
    frame.item.ModifiedAt = legacy->ModifiedAt;
    frame.item.Size = legacy->Size;
    frame.item.Etag = legacy->Etag;
    frame.item.Commited = legacy->Commited;
    frame.childPaths = std::move(legacy->Children);
    stack.push_back(std::move(frame));
    return {};
  }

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
    return migrator.migrateTree("/", model::UUID{});
  });
  auto legacyClosed = (*legacy)->Close();
  auto freshClosed = (*fresh)->Close();
  if (!converted) return converted;
  if (!legacyClosed) return legacyClosed;
  if (!freshClosed) return freshClosed;

  // The complete new file replaces the old one in a single rename, so a crash leaves one or the
  // other in place, never neither. The old file's write-ahead log must not be applied to it.
  ERRORX_TRY(removeCompanions(dbPath));
  if (auto err = dirx::RenameReplacing(newPath, dbPath)) {
    return errorx::Fail(err);
  }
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
