/*
 * Keeps the development server's file tree in memory as a map from cleaned path to node and writes
 * it to index.json after each change, while file contents sit in the blobs folder under random hex
 * names. An upload streams into a temporary file and computes its MD5 on the way; CommitFile then
 * renames that file into blobs and points the node at it. Every change takes the one mutex, gets a
 * fresh stamp from NextStampLocked, and marks the parent chain with TouchLocked. It then saves,
 * unless Bulk has put saving off. Metadata answers are cached per path, and any touch clears the
 * whole cache.
 */
#include "tools/devserver/storage.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "app/internal/api/timefmt.h"
#include "x/uuidx/uuidx.h"

namespace devserver {

// Turns 16 random bytes into 32 characters, two per byte with the high nibble first, so byte 0xa7
// becomes "a7".
std::string RandomHex() {
  std::array<std::byte, 16> raw{};
  if (auto ok = uuidx::RandomBytes(raw); !ok) {
    // A predictable token or blob name is worse than no server.
    std::fprintf(stderr, "devserver: %s\n", ok.error().Message().c_str());
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::byte b : raw) {
    const auto v = std::to_integer<unsigned>(b);
    out += kHex[v >> 4];
    out += kHex[v & 15];
  }
  return out;
}

namespace {

// The owner recorded on items the tree makes itself; AddShare sets a different owner.
constexpr const char* kOwner = "devserver";

std::string TimeText(Millis t) {
  return api::FormatRFC3339(t);
}

Failure Fail(int status, std::string message) {
  return Failure{status, std::move(message)};
}

// Strictly below: the slash check keeps "/homework" from counting as below "/home". For "/" as
// folder, every path except "/" itself counts.
bool IsBelow(const std::string& path, const std::string& folder) {
  if (folder == "/") return path != "/";
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

// Avoids a double slash at the root: Join("/", "a") is "/a" and Join("/home", "a") is "/home/a".
std::string Join(const std::string& parent, const std::string& name) {
  return parent == "/" ? "/" + name : parent + "/" + name;
}

}  // namespace

// "/home/a" gives "/home". "/home" gives "/" because its only slash is at index 0. A string with
// no slash also gives "/".
std::string ParentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

// With no slash, rfind returns npos, and npos + 1 wraps to 0, so the whole string is returned.
std::string BaseOf(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

// Splits on '/', drops empty and "." segments, and lets ".." pop one segment but never go above
// the root. "a//b/../c/." gives "/a/c", "../x" gives "/x", and "" gives "/".
Outcome<std::string> CleanPath(std::string_view raw) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // Runs while pos <= size so the last segment is visited even when empty; pos = next + 1 passes
  // size and ends the loop.
  while (pos <= raw.size()) {
    auto next = raw.find('/', pos);
    if (next == std::string_view::npos) next = raw.size();
    auto seg = raw.substr(pos, next - pos);
    if (seg.find('\0') != std::string_view::npos) {
      return std::unexpected(Fail(400, "invalid path"));
    }
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    pos = next + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

// The temporary file is deleted unless CommitFile or AddShare renamed it into blobs and set
// committed_.
Upload::~Upload() {
  if (file_) std::fclose(file_);
  if (md5_) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(md5_));
  if (!committed_ && !tmp_.empty()) {
    std::error_code ec;
    std::filesystem::remove(tmp_, ec);
  }
}

// Fails once Finish has closed the file, or on a short write. The digest and size count only bytes
// that were written.
bool Upload::Write(const char* data, std::size_t n) {
  if (!file_ || std::fwrite(data, 1, n, file_) != n) return false;
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(md5_), data, n);
  size_ += n;
  return true;
}

Outcome<std::string> Upload::Finish() {
  // A second Finish returns the stored etag without touching the closed file.
  if (!etag_.empty()) return etag_;
  // file_ is cleared on both paths so the destructor never closes it a second time.
  if (!file_ || std::fclose(file_) != 0) {
    file_ = nullptr;
    return std::unexpected(Fail(500, "error writing upload"));
  }
  file_ = nullptr;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An MD5 digest is 16 bytes, so the loop below yields 32 hex characters.
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(md5_), digest, &len);
  static const char* hex = "0123456789abcdef";
  for (unsigned int i = 0; i < len; ++i) {
    etag_ += hex[digest[i] >> 4];
    etag_ += hex[digest[i] & 15];
  }
  return etag_;
}

// Creates blobs, empties tmp and then loads the index, so leftovers from an earlier run never mix
// with new uploads.
errorx::Result<std::unique_ptr<Storage>> Storage::Open(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir / "blobs", ec);
  if (ec) return errorx::Fail(errorx::New("error creating " + (dir / "blobs").string()));
  // Uploads cut short by an earlier stop leave temporary files behind.
  std::filesystem::remove_all(dir / "tmp", ec);
  std::filesystem::create_directories(dir / "tmp", ec);
  if (ec) return errorx::Fail(errorx::New("error creating " + (dir / "tmp").string()));
  std::unique_ptr<Storage> s(new Storage(dir));
  ERRORX_TRY(s->Load());
  return s;
}

// A missing index.json means a fresh tree. Every field except deletedAt is required: at() throws
// on an absent key, and the catch below turns that into a load error.
errorx::Result<void> Storage::Load() {
  std::lock_guard lock(mu_);
  std::ifstream in(dir_ / "index.json");
  if (in) {
    auto doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.contains("nodes") || !doc["nodes"].is_array()) {
      return errorx::Fail(errorx::New("error reading index.json: malformed"));
    }
    try {
      for (const auto& j : doc["nodes"]) {
        Node n;
        n.name = j.at("name").get<std::string>();
        n.folder = j.at("folder").get<bool>();
        n.owner = j.at("owner").get<std::string>();
        n.createdAt = Millis(std::chrono::milliseconds(j.at("createdAt").get<std::int64_t>()));
        n.modifiedAt = Millis(std::chrono::milliseconds(j.at("modifiedAt").get<std::int64_t>()));
        n.syncLastModified =
            Millis(std::chrono::milliseconds(j.at("syncLastModified").get<std::int64_t>()));
        if (j.contains("deletedAt")) {
          n.deletedAt = Millis(std::chrono::milliseconds(j.at("deletedAt").get<std::int64_t>()));
        }
        n.oldPath = j.at("oldPath").get<std::string>();
        n.shared = j.at("shared").get<bool>();
        n.readOnly = j.at("readOnly").get<bool>();
        n.id = j.at("id").get<std::string>();
        n.size = j.at("size").get<std::uint64_t>();
        n.etag = j.at("etag").get<std::string>();
        n.blob = j.at("blob").get<std::string>();
        // Blob names may hold only hex digits, so an index entry cannot name a file outside blobs.
        // Folders have an empty blob, which passes.
        if (n.blob.find_first_not_of("0123456789abcdef") != std::string::npos) {
          return errorx::Fail(errorx::New("error reading index.json: bad blob name"));
        }
        // Restarting from the highest saved stamp keeps new stamps ahead of those already handed
        // out.
        lastStamp_ = std::max(lastStamp_, n.syncLastModified);
        // If a path appears twice, the later entry wins.
        nodes_[j.at("path").get<std::string>()] = std::move(n);
      }
    } catch (const nlohmann::json::exception& e) {
      return errorx::Fail(errorx::New(std::string("error reading index.json: ") + e.what()));
    }
  }
  // Fills in whichever top folders are missing. The name drops the leading slash, so "/" gets an
  // empty name and "/home" gets "home".
  for (const char* top : {"/", "/home", "/shares", "/trash"}) {
    if (nodes_.contains(top)) continue;
    Node n;
    n.name = std::string(top).substr(1);
    n.folder = true;
    n.owner = kOwner;
    n.createdAt = n.modifiedAt = n.syncLastModified = NextStampLocked();
    nodes_[top] = n;
  }
  // Saved even when nothing was added, so index.json exists after every successful Open.
  auto saved = SaveLocked();
  if (!saved) return errorx::Fail(errorx::New(saved.error().message));
  return {};
}

// While Bulk runs, this reports success without writing. Otherwise the index is written whole to a
// side file and renamed over index.json, never rewritten in place.
Outcome<void> Storage::SaveLocked() {
  if (deferSave_) return {};
  nlohmann::json nodes = nlohmann::json::array();
  for (const auto& [path, n] : nodes_) {
    nlohmann::json j{{"path", path},
                     {"name", n.name},
                     {"folder", n.folder},
                     {"owner", n.owner},
                     {"createdAt", n.createdAt.time_since_epoch().count()},
                     {"modifiedAt", n.modifiedAt.time_since_epoch().count()},
                     {"syncLastModified", n.syncLastModified.time_since_epoch().count()},
                     {"oldPath", n.oldPath},
                     {"shared", n.shared},
                     {"readOnly", n.readOnly},
                     {"id", n.id},
                     {"size", n.size},
                     {"etag", n.etag},
                     {"blob", n.blob}};
    if (n.deletedAt) j["deletedAt"] = n.deletedAt->time_since_epoch().count();
    nodes.push_back(std::move(j));
  }
  auto tmp = dir_ / "index.json.tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << nlohmann::json{{"nodes", nodes}}.dump();
    if (!out) return std::unexpected(Fail(500, "error saving index"));
  }
  std::error_code ec;
  std::filesystem::rename(tmp, dir_ / "index.json", ec);
  if (ec) return std::unexpected(Fail(500, "error saving index"));
  return {};
}

// Stamps strictly increase: if the clock reads 1000 and the last stamp was 1000, this gives 1001.
// If the clock goes back, counting goes on from the last stamp.
Millis Storage::NextStampLocked() {
  auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  lastStamp_ = std::max(now, lastStamp_ + std::chrono::milliseconds(1));
  return lastStamp_;
}

// The whole cache is dropped because a change also alters each ancestor's answer. All nodes on the
// chain get the same stamp, and paths with no node, such as a source just moved away, are skipped.
void Storage::TouchLocked(const std::string& path) {
  metadataCache_.clear();
  Millis stamp = NextStampLocked();
  std::string p = path;
  while (true) {
    auto it = nodes_.find(p);
    if (it != nodes_.end()) it->second.syncLastModified = stamp;
    if (p == "/") break;
    p = ParentOf(p);
  }
}

// Checks the path and each ancestor except "/", which is never read-only by this test.
bool Storage::WritableLocked(const std::string& path) const {
  std::string p = path;
  while (p != "/") {
    auto it = nodes_.find(p);
    if (it != nodes_.end() && it->second.readOnly) return false;
    p = ParentOf(p);
  }
  return true;
}

// New items may not go directly under "/" or "/shares", since shares come only from AddShare. The
// parent must exist, be a folder and be writable.
Outcome<void> Storage::CheckNewChildLocked(const std::string& path) const {
  std::string parent = ParentOf(path);
  if (path == "/" || parent == "/" || parent == "/shares") {
    return std::unexpected(Fail(403, "cannot create here"));
  }
  auto it = nodes_.find(parent);
  if (it == nodes_.end()) return std::unexpected(Fail(404, "parent not found"));
  if (!it->second.folder) return std::unexpected(Fail(409, "parent is a file"));
  if (!WritableLocked(parent)) return std::unexpected(Fail(403, "read-only"));
  return {};
}

// Cached answers are reused until the next change.
Outcome<std::string> Storage::Metadata(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto cached = metadataCache_.find(path); cached != metadataCache_.end()) {
    return cached->second;
  }
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return std::unexpected(Fail(404, "not found"));
  const Node& n = it->second;
  // Child entries leave out owner and syncLastModified. Size and etag appear only for files, and
  // id only when it is set.
  auto describe = [](const Node& x, bool child) {
    nlohmann::json j{{"name", x.name},
                     {"type", x.folder ? "folder" : "file"},
                     {"createdAt", TimeText(x.createdAt)},
                     {"modifiedAt", TimeText(x.modifiedAt)},
                     {"oldPath", x.oldPath},
                     {"shared", x.shared},
                     {"readOnly", x.readOnly}};
    if (x.deletedAt) j["deletedAt"] = TimeText(*x.deletedAt);
    if (!x.folder) {
      j["size"] = x.size;
      j["etag"] = x.etag;
    }
    if (!x.id.empty()) j["id"] = x.id;
    if (!child) {
      j["owner"] = x.owner;
      j["syncLastModified"] = TimeText(x.syncLastModified);
    }
    return j;
  };
  nlohmann::json j = describe(n, false);
  if (n.folder) {
    nlohmann::json children = nlohmann::json::array();
    // Walks the entries that follow path in the sorted map while they lie below it, and keeps only
    // direct children.
    for (auto c = nodes_.upper_bound(path); c != nodes_.end() && IsBelow(c->first, path); ++c) {
      if (ParentOf(c->first) == path) children.push_back(describe(c->second, true));
    }
    j["children"] = std::move(children);
  }
  return metadataCache_[path] = j.dump();
}

// Returns only where the content is and its size; the caller reads the file after the lock is
// released.
Outcome<Blob> Storage::OpenBlob(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return std::unexpected(Fail(404, "not found"));
  if (it->second.folder) return std::unexpected(Fail(400, "not a file"));
  return Blob{dir_ / "blobs" / it->second.blob, it->second.size};
}

// Only dir_ is read here, so no lock is taken. If the digest cannot start, returning destroys u,
// which closes and deletes the temporary file.
Outcome<std::unique_ptr<Upload>> Storage::BeginUpload() {
  std::unique_ptr<Upload> u(new Upload());
  u->tmp_ = dir_ / "tmp" / RandomHex();
  u->file_ = std::fopen(u->tmp_.c_str(), "wb");
  if (!u->file_) return std::unexpected(Fail(500, "error creating upload"));
  auto* md = EVP_MD_CTX_new();
  u->md5_ = md;
  if (!md || EVP_DigestInit_ex(md, EVP_md5(), nullptr) != 1) {
    return std::unexpected(Fail(500, "error creating digest"));
  }
  return u;
}

// Finish and the new blob name happen before the lock, so closing and hashing never hold up other
// requests.
Outcome<std::string> Storage::CommitFile(const std::string& path, Upload& upload, Millis modifiedAt,
                                         bool create) {
  auto etag = upload.Finish();
  if (!etag) return etag;
  std::string blob = RandomHex();
  std::lock_guard lock(mu_);
  auto it = nodes_.find(path);
  if (it != nodes_.end()) {
    if (create) return std::unexpected(Fail(500, "file already exists"));
    if (it->second.folder) return std::unexpected(Fail(409, "a folder has this path"));
    if (!WritableLocked(path)) return std::unexpected(Fail(403, "read-only"));
  } else if (auto ok = CheckNewChildLocked(path); !ok) {
    return std::unexpected(ok.error());
  }
  std::error_code ec;
  // The new content is in place before the node changes. committed_ then stops the destructor from
  // deleting it.
  std::filesystem::rename(upload.tmp_, dir_ / "blobs" / blob, ec);
  if (ec) return std::unexpected(Fail(500, "error storing upload"));
  upload.committed_ = true;
  Millis now = NextStampLocked();
  Node& n = nodes_[path];
  std::string oldBlob = n.blob;
  // An empty name means operator[] just made this node. A replaced file keeps its name, owner and
  // createdAt.
  if (n.name.empty()) {
    n.name = BaseOf(path);
    n.owner = kOwner;
    n.createdAt = now;
  }
  // modifiedAt comes from the caller, while createdAt comes from the server's stamp.
  n.modifiedAt = modifiedAt;
  n.size = upload.size();
  n.etag = *etag;
  n.blob = blob;
  TouchLocked(path);
  // The old blob is removed only after the node points at the new one; a failed removal is
  // ignored.
  if (!oldBlob.empty()) std::filesystem::remove(dir_ / "blobs" / oldBlob, ec);
  if (auto saved = SaveLocked(); !saved) return std::unexpected(saved.error());
  return *etag;
}

Outcome<void> Storage::CreateFolder(const std::string& path) {
  std::lock_guard lock(mu_);
  if (nodes_.contains(path)) return std::unexpected(Fail(500, "item already exists"));
  if (auto ok = CheckNewChildLocked(path); !ok) return ok;
  Node n;
  n.name = BaseOf(path);
  n.folder = true;
  n.owner = kOwner;
  n.createdAt = n.modifiedAt = NextStampLocked();
  nodes_[path] = n;
  TouchLocked(path);
  return SaveLocked();
}

// Rejects items that are missing or at the top level, and items with a read-only node at or above
// them. An empty newParent or newName keeps the current one.
Outcome<void> Storage::Move(const std::string& path, const std::string& newParent,
                            const std::string& newName) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return std::unexpected(Fail(404, "not found"));
  if (path == "/" || ParentOf(path) == "/") return std::unexpected(Fail(403, "cannot move"));
  if (!WritableLocked(path)) return std::unexpected(Fail(403, "read-only"));
  std::string parent = newParent.empty() ? ParentOf(path) : newParent;
  std::string name = newName.empty() ? BaseOf(path) : newName;
  if (name.find('/') != std::string::npos || name == "." || name == "..") {
    return std::unexpected(Fail(400, "invalid name"));
  }
  std::string dest = Join(parent, name);
  // Only a move from outside the trash into it gets a numbered name. If "a" is taken, the item
  // becomes "a (2)", then "a (3)".
  bool intoTrash = parent == "/trash" && ParentOf(path) != "/trash";
  if (intoTrash) {
    // Items thrown away under the same name are kept apart.
    for (int i = 2; nodes_.contains(dest); ++i)
      dest = Join(parent, name + " (" + std::to_string(i) + ")");
  }
  // Moving an item onto its own path succeeds without changing anything.
  if (dest == path) return {};
  if (IsBelow(dest, path)) return std::unexpected(Fail(400, "cannot move into itself"));
  if (nodes_.contains(dest)) return std::unexpected(Fail(409, "destination exists"));
  if (auto ok = CheckNewChildLocked(dest); !ok) return ok;

  // Entries are taken out and put back with the prefix rewritten: moving "/home/a" to "/home/b"
  // turns "/home/a/x" into "/home/b/x".
  std::vector<std::pair<std::string, Node>> moved;
  for (auto c = nodes_.find(path);
       c != nodes_.end() && (c->first == path || IsBelow(c->first, path));) {
    moved.emplace_back(dest + c->first.substr(path.size()), std::move(c->second));
    c = nodes_.erase(c);
  }
  // The first entry collected is the item itself, because the walk starts at find(path).
  Node& root = moved.front().second;
  root.name = BaseOf(dest);
  // Deletion data goes only on the moved item. A move out of the trash clears it, and a move
  // within the trash keeps it.
  if (intoTrash) {
    root.deletedAt = NextStampLocked();
    root.oldPath = path;
  } else if (ParentOf(dest) != "/trash" && !IsBelow(dest, "/trash")) {
    root.deletedAt.reset();
    root.oldPath.clear();
  }
  for (auto& [p, n] : moved) nodes_[p] = std::move(n);
  // Both the old chain and the new chain get stamped.
  TouchLocked(path);
  TouchLocked(dest);
  return SaveLocked();
}

// Only items strictly below "/trash" qualify. Each blob on the way is removed, ignoring errors,
// before its node is erased.
Outcome<void> Storage::DeleteForGood(const std::string& path) {
  std::lock_guard lock(mu_);
  if (!IsBelow(path, "/trash")) return std::unexpected(Fail(403, "only items in the trash"));
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return std::unexpected(Fail(404, "not found"));
  std::error_code ec;
  while (it != nodes_.end() && (it->first == path || IsBelow(it->first, path))) {
    if (!it->second.blob.empty()) std::filesystem::remove(dir_ / "blobs" / it->second.blob, ec);
    it = nodes_.erase(it);
  }
  TouchLocked(path);
  return SaveLocked();
}

// The lock is released while fn runs because fn's own calls take it. The tree is saved even if fn
// fails, so partial changes persist, and fn's failure is reported ahead of a save failure.
Outcome<void> Storage::Bulk(const std::function<Outcome<void>()>& fn) {
  {
    std::lock_guard lock(mu_);
    deferSave_ = true;
  }
  auto result = fn();
  std::lock_guard lock(mu_);
  deferSave_ = false;
  auto saved = SaveLocked();
  if (!result) return result;
  return saved;
}

// The id may not hold '/' or '.', so the share is a single segment under "/shares". File content
// is written and hashed before the lock is taken, and the display name comes from share.name, not
// the id.
Outcome<void> Storage::AddShare(const NewShare& share) {
  if (share.id.empty() || share.id.find_first_of("/.") != std::string::npos) {
    return std::unexpected(Fail(400, "invalid share id"));
  }
  std::unique_ptr<Upload> upload;
  std::string etag;
  if (!share.folder) {
    auto u = BeginUpload();
    if (!u) return std::unexpected(u.error());
    upload = std::move(*u);
    upload->Write(share.content.data(), share.content.size());
    auto e = upload->Finish();
    if (!e) return std::unexpected(e.error());
    etag = *e;
  }
  std::lock_guard lock(mu_);
  std::string path = "/shares/" + share.id;
  if (nodes_.contains(path)) return std::unexpected(Fail(409, "share exists"));
  Node n;
  n.name = share.name;
  n.folder = share.folder;
  n.owner = "someone-else";
  n.createdAt = n.modifiedAt = NextStampLocked();
  n.shared = true;
  n.readOnly = share.readOnly;
  n.id = share.id;
  if (upload) {
    n.blob = RandomHex();
    std::error_code ec;
    std::filesystem::rename(upload->tmp_, dir_ / "blobs" / n.blob, ec);
    if (ec) return std::unexpected(Fail(500, "error storing share"));
    upload->committed_ = true;
    n.size = upload->size();
    n.etag = etag;
  }
  nodes_[path] = std::move(n);
  TouchLocked(path);
  return SaveLocked();
}

}  // namespace devserver
