/*
 * Answers the sync engine's local-side queries from the item database alone, with a one-slot
 * channel serving as the lock. GetChildren lists every recorded child of a folder.
 * GetChildrenMatching and GetEachChildMatching look up one child per path through matching. Each
 * query takes the lock by sending into lock_, and a scope guard's destructor releases it through
 * Unlock on every return path. Lock takes the same slot but gives up when its context ends. Every
 * child record that is read is handed to pathx_->HandleItem.
 */
#include "app/internal/controller/user/localfs/localfs.h"

#include "x/chanx/chanx.h"
#include "x/logx/logx.h"

namespace localfs {
namespace {

class localFS final : public LocalFS {
 public:
  localFS(const contextx::Sync& ctx, Options o)
      : ctx_(ctx),
        db_(o.db),
        pathx_(o.pathx),
        sub_(std::move(o.sub)),
        lock_(chanx::Chan<chanx::Unit>::Make(1)) {}

  errorx::Result<treesync::LocalItems> GetChildren(const std::string& relativePath) override {
    // Send blocks while the single slot is full, so a listing waits without limit for whoever
    // holds the lock, whether that is another query or a caller of Lock.
    lock_.Send(chanx::Unit{});
    // The guard's destructor calls Unlock on every way out, errors included, so a failed read
    // never leaves the slot filled.
    struct unlock {
      localFS* l;
      ~unlock() { l->Unlock(); }
    } guard{this};

    logx::Debug("Getting local children", logx::String("relative_path", relativePath),
                logx::String("user", sub_));
    const path::RemotePath folder = pathx_->NewRemotePath(relativePath);
    auto item = db_->GetFileSystemItem(relativePath);
    if (!item) {
      // A folder without a record is an empty listing with no error, while any other database
      // failure is passed on.
      if (errorx::Is(item.error(), idb::ErrFsItemNotFound)) return treesync::LocalItems{};
      return errorx::Fail(item.error());
    }
    treesync::LocalItems out;
    out.reserve(item->Children.size());
    // Only the map's keys are used. Each child is read again by its joined path, and any failure
    // to read it, not-found included, fails the whole listing.
    for (const auto& [name, ref] : item->Children) {
      (void)ref;
      auto child = db_->GetFileSystemItem(folder.Join({name}).String());
      if (!child) return errorx::Fail(child.error());
      // The listed path is built from the record's Name, not from the map key.
      const path::RemotePath childPath = folder.Join({child->Name});
      out.push_back(treesync::LocalItem{.RelativePath = childPath.String(),
                                        .Dir = child->Dir,
                                        .Etag = child->Etag,
                                        .Commited = child->Commited});
      logx::Debug("Local children", logx::String("relative_path", relativePath),
                  logx::String("user", sub_), logx::Bool("dir", child->Dir),
                  logx::String("commited", treesync::ToString(child->Commited)),
                  logx::String("etag", child->Etag),
                  logx::String("child_relative_path", childPath.String()));
      // HandleItem runs as each child is read, so the children before a failing one have already
      // been handled when the error is returned.
      pathx_->HandleItem(childPath);
    }
    return out;
  }

  // The one entry of GetChildren(folder) for path, read without the folder's other children:
  // an item is listed exactly when the folder's children map names it and its record reads.
  errorx::Result<treesync::LocalItems> GetChildrenMatching(const std::string& folder,
                                                           const std::string& path) override {
    lock_.Send(chanx::Unit{});
    struct unlock {
      localFS* l;
      ~unlock() { l->Unlock(); }
    } guard{this};
    return matching(folder, path);
  }

  // Every path's entry under one hold of the lock: a folder's re-checks wait for it once.
  std::vector<errorx::Result<treesync::LocalItems>> GetEachChildMatching(
      const std::string& folder, std::span<const std::string> paths) override {
    lock_.Send(chanx::Unit{});
    struct unlock {
      localFS* l;
      ~unlock() { l->Unlock(); }
    } guard{this};
    std::vector<errorx::Result<treesync::LocalItems>> out;
    out.reserve(paths.size());
    for (const std::string& p : paths) out.push_back(matching(folder, p));
    return out;
  }

  errorx::Error Lock(const contextx::Sync& ctx) override {
    // An ended context wins over a free lock, so a stopping caller never takes it.
    chanx::Unit token;
    // Index 0 is the context's Done channel and index 1 the send into the slot. Only a completed
    // send, meaning the lock was taken, returns an empty error.
    if (chanx::Select({chanx::Recv(ctx.Done()), chanx::Send(lock_, &token)}) == 1) return {};
    return ctx.Err();
  }

  // Draining the single slot lets one blocked Send proceed. Whether anything was received is
  // ignored.
  void Unlock() override { (void)lock_.TryRecv(); }

 private:
  // GetChildrenMatching's work; the caller holds the lock.
  errorx::Result<treesync::LocalItems> matching(const std::string& folder,
                                                const std::string& path) const {
    logx::Debug("Getting local children", logx::String("relative_path", folder),
                logx::String("user", sub_), logx::String("child_relative_path", path));
    const path::RemotePath dir = pathx_->NewRemotePath(folder);
    const path::RemotePath wanted = pathx_->NewRemotePath(path);
    treesync::LocalItems out;
    // Only a direct child of the folder can be in its listing.
    if (wanted.Dir().String() != dir.String()) return out;
    // The record is found by the folder joined with the path's base name, the same key GetChildren
    // builds for that child.
    auto child = db_->GetFileSystemItem(dir.Join({wanted.Base()}).String());
    if (!child) {
      if (errorx::Is(child.error(), idb::ErrFsItemNotFound)) return out;
      return errorx::Fail(child.error());
    }
    const path::RemotePath childPath = dir.Join({child->Name});
    logx::Debug("Local children", logx::String("relative_path", folder), logx::String("user", sub_),
                logx::Bool("dir", child->Dir),
                logx::String("commited", treesync::ToString(child->Commited)),
                logx::String("etag", child->Etag),
                logx::String("child_relative_path", childPath.String()));
    // The found child is handled even when the exact comparison below then leaves the list empty.
    pathx_->HandleItem(childPath);
    // The listed path must equal the asked path text exactly. "/home/a.txt/" finds the a.txt
    // record but gives an empty list, just as filtering GetChildren("/home") for that text would.
    if (childPath.String() == path) {
      out.push_back(treesync::LocalItem{.RelativePath = childPath.String(),
                                        .Dir = child->Dir,
                                        .Etag = child->Etag,
                                        .Commited = child->Commited});
    }
    return out;
  }

  contextx::Sync ctx_;
  // Neither the database nor the path service is owned here.
  idb::DB* const db_;
  const path::Path* const pathx_;
  const std::string sub_;
  // Holding the lock means having put the one signal into this channel.
  chanx::Chan<chanx::Unit> lock_;
};

}  // namespace

std::unique_ptr<LocalFS> New(const contextx::Sync& ctx, Options options) {
  return std::make_unique<localFS>(ctx, std::move(options));
}

}  // namespace localfs
