// Package dirx: folder listings, file information and whole-file reads, writes, renames and
// removals, by the host's rules.
//
// Stat and Dir::StatChild describe an item without following a final symbolic link (on Linux a
// link reads as a file of the link's own size); Info::Special marks links and every other item
// that is neither a plain file nor a plain folder, so a walk can leave them alone and never leaves
// the tree or loops. A missing item (or a path through a file) fails with an error that Is
// ErrNotExist; other failures carry the system's message and the path.
//
// Names are UTF-8 on Windows (converted from UTF-16; a name holding an unpaired surrogate comes
// out as bytes that are not valid UTF-8, so callers can tell it apart) and the raw bytes of the
// name elsewhere. On Windows every call takes the long form of its path (utf16x::WidenPath), so
// trees nested deeper than MAX_PATH work as well.
//
// A Dir is owned by one thread at a time; the free functions are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "x/errorx/errorx.h"

namespace dirx {

// "file does not exist".
extern const errorx::Error ErrNotExist;
// "file already exists".
extern const errorx::Error ErrExist;

struct Info {
  bool Dir = false;
  std::uint64_t Size = 0;  // 0 for folders
  std::chrono::system_clock::time_point ModTime;
  // Neither a plain file nor a plain folder: on Linux a symbolic link, pipe, socket or device; on
  // Windows a symbolic link, junction or mount point (a name-surrogate reparse point), which keeps
  // the Dir the system reports for it. A cloud placeholder is a plain file or folder.
  bool Special = false;
};

errorx::Result<Info> Stat(const std::string& path);

// Makes the folder at path; a taken name (folder or not) fails with an error that Is ErrExist and
// a missing parent with one that Is ErrNotExist.
[[nodiscard]] errorx::Error MakeFolder(const std::string& path);

// Makes the folder at path and the missing folders above it; a folder already there is success.
// A file (or other item) in the way fails with an error naming it.
[[nodiscard]] errorx::Error MakeFolders(const std::string& path);

// Calls visit with the path of every plain file at or below root: a folder's files in the order
// of Dir::Names, then the files below each of its folders in the same order. Special items (links
// among them) are neither visited nor entered.
// An entry gone between the listing and its turn is passed over. The first error of visit, or
// of reading a folder, ends the walk and is returned.
[[nodiscard]] errorx::Error WalkFiles(
    const std::string& root, const std::function<errorx::Error(const std::string& path)>& visit);

// Renames (moves) the file or folder from to to in one step, never replacing an item at to: a
// taken target fails with an error that Is ErrExist and changes nothing; a missing source Is
// ErrNotExist.
[[nodiscard]] errorx::Error RenameNoReplace(const std::string& from, const std::string& to);

// Renames (moves) the file from to to in one step, replacing a file at to: either the old or the
// new file is at to throughout. A missing source Is ErrNotExist.
[[nodiscard]] errorx::Error RenameReplacing(const std::string& from, const std::string& to);

// Removes the file at path; a missing file Is ErrNotExist.
[[nodiscard]] errorx::Error Remove(const std::string& path);

// Reads the whole file at path; a missing file Is ErrNotExist.
errorx::Result<std::string> ReadWholeFile(const std::string& path);

// Writes content as the whole file at path, made if missing (on Linux with mode 0666 less the
// umask), its old content replaced otherwise. On Windows an existing hidden or system file is
// refused (access denied), as the system refuses to replace one: clear those attributes first.
[[nodiscard]] errorx::Error WriteWholeFile(const std::string& path, std::string_view content);

// An open folder. Listing and per-entry information go through the open folder, which on Linux
// saves resolving the folder's path again for every entry.
class Dir {
 public:
  // Fails with ErrNotExist when path is missing, and with an error when it is not a folder.
  static errorx::Result<Dir> Open(const std::string& path);

  Dir(Dir&&) noexcept;
  Dir& operator=(Dir&&) noexcept;
  ~Dir();

  // The names of the folder's entries without "." and "..", sorted by their bytes. Fails with
  // ErrNotExist when the folder vanished since Open.
  errorx::Result<std::vector<std::string>> Names();
  // Information on the entry `name` of this folder.
  errorx::Result<Info> StatChild(std::string_view name) const;

  const std::string& Path() const { return path_; }

 private:
  struct Native;
  Dir(std::string path, std::unique_ptr<Native> native);
  std::string path_;
  std::unique_ptr<Native> native_;
};

}  // namespace dirx
