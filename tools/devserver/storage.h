// The development server's file tree: folders and files with the metadata the file API
// reports, kept in memory and saved after every change to DIR/index.json; file contents live in
// DIR/blobs under generated names, so no request path is ever used as a path on disk.
//
// The tree always has "/", "/home", "/shares" and "/trash". Entries of "/shares" are addressed
// by their id and carry a display name; a read-only entry refuses every change at or below it.
// Every change moves syncLastModified forward on the changed item's parent chain up to "/".
//
// All methods are safe from any thread (one mutex guards the tree). Failures carry the HTTP
// status the server answers with.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "x/errorx/errorx.h"

namespace devserver {

// 32 lower-case hex digits from the operating system's random source (tokens, blob names).
std::string RandomHex();

using Millis = std::chrono::sys_time<std::chrono::milliseconds>;

struct Failure {
  int status = 500;
  std::string message{};
};
template <class T = void>
using Outcome = std::expected<T, Failure>;

// Lexically cleaned absolute path: "/" + segments without "", "." and "..", never above "/".
// Fails (400) on a NUL byte.
Outcome<std::string> CleanPath(std::string_view raw);

// An upload being received: bytes go to a temporary file while their MD5 is computed.
class Upload {
 public:
  ~Upload();
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;
  bool Write(const char* data, std::size_t n);
  // Ends the content; the MD5 as 32 lower-case hex characters.
  Outcome<std::string> Finish();
  std::uint64_t size() const { return size_; }

 private:
  friend class Storage;
  Upload() = default;
  std::filesystem::path tmp_{};
  std::FILE* file_ = nullptr;
  void* md5_ = nullptr;  // EVP_MD_CTX
  std::uint64_t size_ = 0;
  std::string etag_{};
  bool committed_ = false;
};

// Where a download reads from.
struct Blob {
  std::filesystem::path file{};
  std::uint64_t size = 0;
};

struct NewShare {
  std::string id{};
  std::string name{};
  bool folder = false;
  bool readOnly = false;
  std::string content;  // for a file
};

class Storage {
 public:
  static errorx::Result<std::unique_ptr<Storage>> Open(const std::filesystem::path& dir);

  // JSON metadata of an item; folders list their children.
  Outcome<std::string> Metadata(const std::string& path);
  Outcome<Blob> OpenBlob(const std::string& path);

  Outcome<std::unique_ptr<Upload>> BeginUpload();
  // Stores a finished upload at path. create: the item must not exist yet (500 otherwise);
  // otherwise an existing file is replaced or a new one made. Returns the etag.
  Outcome<std::string> CommitFile(const std::string& path, Upload& upload, Millis modifiedAt,
                                  bool create);
  Outcome<void> CreateFolder(const std::string& path);
  // Moves path into newParent (empty: same parent) under newName (empty: same name). A move into
  // "/trash" records the deletion time and the old path.
  Outcome<void> Move(const std::string& path, const std::string& newParent,
                     const std::string& newName);
  // Removes an item inside "/trash" with everything below it.
  Outcome<void> DeleteForGood(const std::string& path);
  Outcome<void> AddShare(const NewShare& share);
  // Runs fn, during which changes are not saved one by one; the tree is saved once at the end.
  // For planting large drives, where saving after each of 100,000 items would take hours.
  Outcome<void> Bulk(const std::function<Outcome<void>()>& fn);

 private:
  struct Node {
    std::string name{};
    bool folder = false;
    std::string owner{};
    Millis createdAt{};
    Millis modifiedAt{};
    Millis syncLastModified{};
    std::optional<Millis> deletedAt{};
    std::string oldPath{};
    bool shared = false;
    bool readOnly = false;
    std::string id{};
    std::uint64_t size = 0;
    std::string etag{};
    std::string blob{};
  };

  explicit Storage(std::filesystem::path dir) : dir_(std::move(dir)) {}
  errorx::Result<void> Load();
  Outcome<void> SaveLocked();
  Millis NextStampLocked();
  void TouchLocked(const std::string& path);
  bool WritableLocked(const std::string& path) const;
  Outcome<void> CheckNewChildLocked(const std::string& path) const;

  const std::filesystem::path dir_;
  std::mutex mu_{};
  std::map<std::string, Node> nodes_;  // guarded by mu_; keyed by cleaned path
  Millis lastStamp_{};                 // guarded by mu_
  bool deferSave_ = false;             // guarded by mu_; set during Bulk
  // Rendered metadata answers, dropped on every change; guarded by mu_.
  std::map<std::string, std::string> metadataCache_;
};

std::string ParentOf(const std::string& path);
std::string BaseOf(const std::string& path);

}  // namespace devserver
