// Package api: the client of the storage server's file API, one per signed-in user.
//
// Handle reads an item's metadata or a folder's listing, downloads byte ranges, uploads files
// (create, or replace when the file exists), creates folders, moves and renames, and deletes
// (into "/trash", or for good inside it). Every request goes to https://<host>/oskel/v1/files
// followed by the cleaned, escaped item path, with "Authorization: Bearer <token>". The token
// comes from the token source given to New; after a 401 the request is sent again with a token
// fetched with refresh = true, at most kMaxUnauthorizedRetries times in a row. The token is never
// logged.
//
// Ownership: the Handle keeps its token source and HTTP client. DownloadFile hands the open
// response body to the caller, who reads and closes it; every other response is consumed and
// closed inside the call.
//
// Threads: all operations may be called from any number of threads at once. Each call stops
// when its context ends and then returns the context's error. Progress callbacks of UploadFile
// run on a task of their own, never on the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/internal/api/timefmt.h"
#include "common/httpx/httpx.h"
#include "x/contextx/contextx.h"
#include "x/errorx/errorx.h"

namespace api {

// Times of the file API, truncated to whole milliseconds.
using Time = std::chrono::sys_time<std::chrono::milliseconds>;

// "file" or "folder".
using FileSystemItemType = std::string;
inline constexpr std::string_view kTypeFile = "file";
inline constexpr std::string_view kTypeFolder = "folder";

// The two error values of the file API ("ErrorString").
extern const errorx::Error ErrFileNotFound;      // "File not found"
extern const errorx::Error ErrFileAlreadyExist;  // "File already exist"
// An upload found the file longer or shorter than the size it declared, so the file changed
// while it was sent; the upload is to be tried again later.
extern const errorx::Error ErrFileSizeChanged;

// How many 401 answers in a row a request accepts before it gives up with "Bad status 401".
inline constexpr int kMaxUnauthorizedRetries = 3;

// The metadata of one item.
struct FileSystemItem {
  std::string Name{};
  std::string Owner{};
  FileSystemItemType Type{};
  std::optional<Time> CreatedAt{};
  std::optional<Time> ModifiedAt{};
  std::optional<Time> DeletedAt{};
  std::string OldPath{};
  bool Shared = false;
  bool ReadOnly = false;
  Time SyncLastModified{};
};

// One entry of a folder listing.
struct FolderChild {
  std::string Name{};
  FileSystemItemType Type{};
  Time CreatedAt{};
  Time ModifiedAt{};
  std::optional<Time> DeletedAt{};
  bool ReadOnly = false;
  bool Shared = false;
  std::string OldPath{};
  std::optional<std::uint64_t> Size{};
  std::optional<std::string> Etag{};
  std::optional<std::string> ID{};

  // The name under which the entry appears locally: Name, or for entries addressed by id the ID
  // followed by the extension of Name.
  std::string GetLocalName() const;
};

// Whether an entry of "/shares" with this local name can be addressed. Requests name such an
// entry by its local name without the extension (its id); an id that is "." or ".." would name
// "/shares" itself or the root instead, so such an entry is unusable and left out of listings.
bool IsAddressableShareName(std::string_view localName);

struct Folder : FileSystemItem {
  std::vector<FolderChild> Children{};

  // True when the item's fields, the number of children, or any child's fields other than its
  // times differ.
  bool IsChanged(const Folder& other) const;
};

// What GetMetadata returns: a file's metadata or a folder with its listing.
class IFileSystemItem {
 public:
  explicit IFileSystemItem(FileSystemItem file) : item_(std::move(file)) {}
  explicit IFileSystemItem(Folder folder) : item_(std::move(folder)) {}

  const FileSystemItemType& GetType() const { return Base().Type; }
  Time GetSyncLastModified() const { return Base().SyncLastModified; }
  // The fields common to files and folders.
  const FileSystemItem& Base() const;
  // The folder, or null for a file.
  const Folder* AsFolder() const { return std::get_if<Folder>(&item_); }

 private:
  std::variant<FileSystemItem, Folder> item_{};
};

// An open local file as UploadFile reads it.
class File {
 public:
  virtual ~File() = default;
  virtual errorx::Result<std::size_t> Read(std::span<std::byte> out) = 0;
  // whence: SEEK_SET, SEEK_CUR or SEEK_END; returns the new position.
  virtual errorx::Result<std::int64_t> Seek(std::int64_t offset, int whence) = 0;
  struct Info {
    std::string name{};  // base name
    std::uint64_t size = 0;
    Instant modifiedAt{};  // exact for any time a file system can hold
  };
  virtual errorx::Result<Info> Stat() = 0;
};

// Opens a local file for reading, positioned at its start. path is UTF-8; on Windows it is opened
// through its long form, so also past MAX_PATH.
errorx::Result<std::unique_ptr<File>> OpenFile(const std::string& path);

// Receives the number of file bytes read so far by an upload.
using ProgressCallback = std::function<void(std::uint64_t)>;

// The token source: a token for the request, a fresh one (not from a cache) when refresh is set.
using AccessTokenGet =
    std::function<errorx::Result<std::string>(const contextx::Sync&, bool refresh)>;

class Handle {
 public:
  virtual ~Handle() = default;
  virtual errorx::Result<IFileSystemItem> GetMetadata(const contextx::Sync& ctx,
                                                      const std::string& path) = 0;
  // The body of bytes offset .. offset+length-1 (to the end when length <= 0).
  virtual errorx::Result<std::unique_ptr<httpx::ResponseBody>> DownloadFile(
      const contextx::Sync& ctx, const std::string& path, std::int64_t offset,
      std::int64_t length) = 0;
  // Uploads the file, positioned at its start, to path; returns the content's MD5 etag. Exactly
  // the size that the file had when the upload began is sent: a file that is found longer or
  // shorter fails the upload with ErrFileSizeChanged (and no replacement is tried).
  virtual errorx::Result<std::string> UploadFile(const contextx::Sync& ctx, const std::string& path,
                                                 File& file, ProgressCallback progress) = 0;
  virtual errorx::Result<void> CreateDirectory(const contextx::Sync& ctx,
                                               const std::string& path) = 0;
  // Empty newParent keeps the parent, empty newName keeps the name.
  virtual errorx::Result<void> MoveRenameTo(const contextx::Sync& ctx, const std::string& path,
                                            const std::string& newParent,
                                            const std::string& newName) = 0;
  // Inside "/trash": deletes for good (a missing item counts as deleted); elsewhere: moves the
  // item into "/trash".
  virtual errorx::Result<void> DeleteItem(const contextx::Sync& ctx, const std::string& path) = 0;
};

struct Options {
  // host[:port] of the storage server; empty: the program's storage server (DefaultHost()).
  std::string host{};
  AccessTokenGet getAccessToken{};
  // The HTTP client; null: httpx::NewClient().
  std::shared_ptr<httpx::Client> client{};
};

// The storage server of this build.
std::string_view DefaultHost();

std::unique_ptr<Handle> New(Options options);

}  // namespace api
