// The three readers of the agreement check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>

#include "tools/synctest/agreement.h"
#include "x/windowsx/cfapi/cfapi.h"

namespace synctest {

namespace fs = std::filesystem;

namespace {

// Avoids a doubled slash under the root: ("/", "a") gives "/a", and ("/home", "a") gives
// "/home/a".
std::string JoinRemote(std::string_view parent, std::string_view name) {
  std::string p(parent);
  if (p != "/") p += '/';
  p += name;
  return p;
}

// MD5 of the whole file, read with ordinary reads; only called for files whose data is on disk.
errorx::Result<std::string> FileDigest(const fs::path& file) {
  // O_NOFOLLOW makes the open fail when the last component is a symlink. The whole content is
  // buffered in memory before it is hashed.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errorx::Fail(errorx::New("error opening " + file.string()));
  std::string content;
  std::array<char, 1 << 16> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      ::close(fd);
      return errorx::Fail(errorx::New("error reading " + file.string()));
    }
    if (n == 0) break;
    content.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return Md5Hex(content);
}

}  // namespace

errorx::Result<Tree> ReadLocalTree(const std::string& root) {
  Tree tree;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return errorx::Fail(errorx::New("error listing " + root + ": " + ec.message()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return errorx::Fail(errorx::New("error listing " + root + ": " + ec.message()));
    const fs::path& p = it->path();
    std::string remote = "/" + p.lexically_relative(root).generic_string();
    Item item;
    auto st = it->symlink_status(ec);
    if (ec) return errorx::Fail(errorx::New("error reading " + p.string() + ": " + ec.message()));
    // Symlinks, and anything that is neither a directory nor a regular file, are recorded only as
    // links, with no size or digest.
    if (fs::is_symlink(st) || (!fs::is_directory(st) && !fs::is_regular_file(st))) {
      item.link = true;
      if (fs::is_directory(st)) it.disable_recursion_pending();
      tree[remote] = item;
      continue;
    }
    item.dir = fs::is_directory(st);
    if (!item.dir) item.size = fs::file_size(p, ec);

    // Files that are not placeholders keep allOnDisk true and are hashed. A placeholder is hashed
    // only when its on-disk data covers its whole size: a 7-byte placeholder with 0 bytes on disk
    // gets an empty digest, not a digest of zeros.
    bool allOnDisk = true;
    if (auto h = cfapi::OpenFileForCfGetPlaceholderInfo(p.string()); h) {
      if (auto info = cfapi::CfGetPlaceholderInfo(h->Get()); info) {
        item.placeholder = true;
        item.identity = IdentityText(info->FileIdentity);
        allOnDisk = item.dir || static_cast<std::uint64_t>(info->OnDiskDataSize) >= item.size;
      }
    }
    if (!item.dir && allOnDisk) {
      auto digest = FileDigest(p);
      if (!digest) return errorx::Fail(digest.error());
      item.digest = *digest;
    }
    tree[remote] = item;
  }
  return tree;
}

// Walks depth first from "/", which gets no entry of its own. Every child whose type is not
// kTypeFile is treated as a folder and listed in turn. A missing size becomes 0 and a missing etag
// becomes "".
errorx::Result<Tree> ReadRemoteTree(const contextx::Sync& ctx, api::Handle& files) {
  Tree tree;
  std::function<errorx::Error(const std::string&)> list =
      [&](const std::string& folder) -> errorx::Error {
    auto meta = files.GetMetadata(ctx, folder);
    if (!meta) return errorx::Wrap("error listing " + folder + " on the server: %w", meta.error());
    const api::Folder* f = meta->AsFolder();
    if (!f) return errorx::New(folder + " is not a folder on the server");
    for (const auto& child : f->Children) {
      // Keys use the child's local name; the tests expect, for example, share s2 named book.pdf to
      // appear as /shares/s2.pdf.
      std::string path = JoinRemote(folder, child.GetLocalName());
      Item item;
      item.dir = child.Type != api::kTypeFile;
      item.size = child.Size.value_or(0);
      item.digest = child.Etag.value_or("");
      tree[path] = item;
      if (item.dir) {
        // The first error stops the walk, and the partly filled tree is dropped with the failed
        // result.
        if (auto err = list(path)) return err;
      }
    }
    return {};
  };
  if (auto err = list("/")) return errorx::Fail(err);
  return tree;
}

// Starts from the "/" record and reads each child record by its full path, descending into records
// whose Dir is set. The root itself gets no entry.
errorx::Result<Tree> ReadDatabaseTree(idb::DB& db) {
  Tree tree;
  std::function<errorx::Error(const std::string&, const model::FileSystemItem&)> walk =
      [&](const std::string& path, const model::FileSystemItem& folder) -> errorx::Error {
    for (const auto& [name, child] : folder.Children) {
      std::string childPath = JoinRemote(path, name);
      auto rec = db.GetFileSystemItem(childPath);
      if (!rec)
        return errorx::Wrap("error reading " + childPath + " from the database: %w", rec.error());
      Item item;
      item.dir = rec->Dir;
      item.size = rec->Size;
      item.digest = rec->Etag;
      // committed is true only for CommitedYes.
      item.committed = rec->Commited == treesync::CommitedFlag::CommitedYes;
      tree[childPath] = item;
      if (item.dir) {
        if (auto err = walk(childPath, *rec)) return err;
      }
    }
    return {};
  };
  auto root = db.GetFileSystemItem("/");
  if (!root)
    return errorx::Fail(errorx::Wrap("error reading / from the database: %w", root.error()));
  if (auto err = walk("/", *root)) return errorx::Fail(err);
  return tree;
}

}  // namespace synctest
