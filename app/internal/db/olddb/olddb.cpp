/*
 * Decodes and encodes item records of the earlier path-keyed layout and reads them from a kvstore
 * database. UserDB::New opens the store and seeds the bucket and the root record.
 * GetFileSystemItem reads under the instance mutex and, when a path has no record, drops it from
 * its parent's children in a second transaction. JSONToFileSystemItem and
 * FileSystemItem::JSONEncode are the read and write halves of the record format, and that repair
 * uses both.
 */
#include "app/internal/db/olddb/olddb.h"

#include <nlohmann/json.hpp>

#include "x/jsonx/jsonx.h"

namespace olddb {
namespace {

constexpr std::string_view kBucketFS = "fs";
// New writes this only when the bucket has no "/" key, so the root starts as a directory with no
// children and a zero size.
constexpr std::string_view kRootRecord =
    R"({"dir":true,"path":"/","modifiedAt":"0001-01-01T00:00:00Z","size":0,"etag":"",)"
    R"("commited":0,"children":{}})";

// The parent key is the text before the last slash, or "/" when the only slash is the first one or
// there is none: "/a/b" gives "/a", "/a" gives "/", and "/" gives itself.
std::string_view parentOf(std::string_view path) {
  const auto i = path.rfind('/');
  if (i == std::string_view::npos || i == 0) return "/";
  return path.substr(0, i);
}

}  // namespace

const errorx::Error ErrFileSystemItemNotFound = errorx::Sentinel("FileSystemItem not found");

errorx::Result<FileSystemItem> JSONToFileSystemItem(std::string_view text) {
  using nlohmann::json;
  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return errorx::Fail(errorx::New("invalid legacy record: not a JSON object"));
  }
  FileSystemItem item;
  // An absent key leaves the struct's default. A key of the wrong JSON type makes get throw, and
  // the catch below turns that into an error.
  try {
    if (auto it = doc.find("dir"); it != doc.end()) item.Dir = it->get<bool>();
    if (auto it = doc.find("path"); it != doc.end()) item.Path = it->get<std::string>();
    if (auto it = doc.find("modifiedAt"); it != doc.end()) {
      auto t = model::Timestamp::ParseRFC3339(it->get<std::string>());
      if (!t) return errorx::Fail(t.error());
      item.ModifiedAt = *t;
    }
    if (auto it = doc.find("size"); it != doc.end()) {
      // Negative or fractional sizes are refused here instead of being converted by get.
      if (!it->is_number_unsigned()) return errorx::Fail(errorx::New("invalid legacy size"));
      item.Size = it->get<std::uint64_t>();
    }
    if (auto it = doc.find("etag"); it != doc.end()) item.Etag = it->get<std::string>();
    if (auto it = doc.find("commited"); it != doc.end()) {
      auto flag = model::DecodeCommitedFlag(*it);
      if (!flag) return errorx::Fail(flag.error());
      item.Commited = *flag;
    }
    // A null children value counts as no children. Only the keys are kept; their values are never
    // read.
    if (auto it = doc.find("children"); it != doc.end() && !it->is_null()) {
      if (!it->is_object()) return errorx::Fail(errorx::New("invalid legacy children"));
      for (const auto& [path, ignored] : it->items()) item.Children.push_back(path);
    }
  } catch (const json::exception& e) {
    return errorx::Fail(errorx::New(std::string("invalid legacy record: ") + e.what()));
  }
  return item;
}

// The record is built by hand with the same keys as the root record, so JSONToFileSystemItem reads
// the output back as the same fields.
std::string FileSystemItem::JSONEncode() const {
  std::string out = "{\"dir\":";
  out += Dir ? "true" : "false";
  out += ",\"path\":";
  jsonx::AppendQuoted(out, Path);
  out += ",\"modifiedAt\":\"";
  out += ModifiedAt.RFC3339();
  out += "\",\"size\":";
  out += std::to_string(Size);
  out += ",\"etag\":";
  jsonx::AppendQuoted(out, Etag);
  out += ",\"commited\":";
  out += std::to_string(static_cast<std::int32_t>(Commited));
  out += ",\"children\":{";
  bool first = true;
  for (const auto& child : Children) {
    if (!first) out += ',';
    first = false;
    jsonx::AppendQuoted(out, child);
    out += ":null";
  }
  out += "}}";
  return out;
}

errorx::Result<std::unique_ptr<UserDB>> UserDB::New(std::string_view /*authId*/,
                                                    const std::string& systemDataPath,
                                                    clockx::Clock& clock) {
  auto store = kvstore::Store::Open(systemDataPath + ".db", kvstore::OpenOptions{.clock = &clock});
  if (!store) return errorx::Fail(store.error());
  auto prepared = (*store)->Update([](kvstore::Tx& tx) -> errorx::Result<void> {
    ERRORX_TRY(tx.CreateBucketIfNotExists(kBucketFS));
    auto root = tx.Get(kBucketFS, "/");
    if (!root) return errorx::Fail(root.error());
    if (!*root) return tx.Put(kBucketFS, "/", kRootRecord);
    return {};
  });
  // The store is dropped on this path, so it is closed here. Close's own result is discarded so
  // the caller sees why the preparation failed.
  if (!prepared) {
    (void)(*store)->Close();
    return errorx::Fail(prepared.error());
  }
  return std::unique_ptr<UserDB>(new UserDB(std::move(*store)));
}

errorx::Result<FileSystemItem> UserDB::GetFileSystemItem(std::string_view path) {
  // The lock is held across both the read and the repair, so no other call on this UserDB runs
  // between them.
  std::lock_guard lock(mu_);
  std::optional<std::string> value;
  auto read = db_->View([&](kvstore::Tx& tx) -> errorx::Result<void> {
    auto v = tx.Get(kBucketFS, path);
    if (!v) return errorx::Fail(v.error());
    value = std::move(*v);
    return {};
  });
  if (!read) return errorx::Fail(read.error());
  if (value) return JSONToFileSystemItem(*value);

  // Drop the dangling entry from the parent so that the next reader gets past it.
  auto repaired = db_->Update([&](kvstore::Tx& tx) -> errorx::Result<void> {
    const auto parentPath = parentOf(path);
    auto parent = tx.Get(kBucketFS, parentPath);
    if (!parent) return errorx::Fail(parent.error());
    if (!*parent) return {};
    // The parent is rewritten from its decoded fields, not from a generic JSON tree: writing
    // such a tree back recurses once per nesting level of whatever a child value holds. The
    // child values carry nothing, so they are written as null.
    auto decoded = JSONToFileSystemItem(**parent);
    // An undecodable parent is left as it is, and the caller still gets not-found.
    if (!decoded) return {};
    auto& children = decoded->Children;
    const auto before = children.size();
    // This removes every copy of path. When none was there, the parent is not rewritten.
    std::erase(children, path);
    if (children.size() == before) return {};
    return tx.Put(kBucketFS, parentPath, decoded->JSONEncode());
  });
  if (!repaired) return errorx::Fail(repaired.error());
  return errorx::Fail(ErrFileSystemItemNotFound);
}

errorx::Result<void> UserDB::Close() {
  std::lock_guard lock(mu_);
  return db_->Close();
}

}  // namespace olddb
