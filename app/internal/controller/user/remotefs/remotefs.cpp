#include "app/internal/controller/user/remotefs/remotefs.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "app/internal/controller/user/remotefs/cache.h"
#include "app/internal/controller/user/remotefs/gate.h"
#include "app/internal/controller/user/remotefs/internal.h"
#include "x/chanx/chanx.h"
#include "x/dirx/dirx.h"
#include "x/filepathx/filepathx.h"
#include "x/logx/logx.h"
#include "x/syncx/syncx.h"
#include "x/windowsx/fileattr/fileattr.h"

namespace remotefs {
namespace {

namespace fs = std::filesystem;

constexpr clockx::Duration kRefreshPeriod = std::chrono::seconds(1);
// Folder reads in flight per refresh.
constexpr std::size_t kMaxFetches = 80;
// Bound of the job and result queues of one refresh, and so of the folders pending in it.
constexpr std::size_t kQueueCapacity = 100000;

// The result of fetching one folder.
struct objectResponse {
  std::string path;
  std::shared_ptr<const api::Folder> folder;  // null on failure
  errorx::Error err;
};

using fetchStops = syncx::Map<std::string, contextx::StopFunc>;

fs::path toFsPath(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string joinRemote(const std::string& parent, std::string_view name) {
  std::string out = parent;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

bool isFile(const api::FolderChild& c) {
  return c.Type == api::kTypeFile;
}

// A plain name joins to "folder/name" unchanged, so it can only match a path whose last segment
// it is, and a look-up can skip it without building its path. Other names ("", ".", "..", names
// with a slash) are joined and cleaned as the listing does.
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// State of one refresh, owned by the refresh task.
struct refreshRun {
  cacheNode oldRoot;  // the tree readers see; never modified
  cacheNode newRoot;  // made by the first folder that needs work
  std::uint64_t gen = 0;
  chanx::Chan<std::string> jobs;
  contextx::Sync merge;  // ends with the session
  std::int64_t expected = 1;
};

cacheNode copyNode(const cacheObject& from, std::uint64_t gen) {
  auto node = std::make_shared<cacheObject>(from);
  node->gen = gen;
  return node;
}

// The node at path in the refresh's new tree, made private to this refresh (copied from the
// shared tree where needed) so that it may be changed; null when the path is not cached.
cacheObject* ownNode(refreshRun& r, std::string_view path) {
  cacheObject* node = r.newRoot.get();
  std::size_t pos = path.starts_with('/') ? 1 : 0;
  while (node && pos < path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view element = path.substr(pos, next - pos);
    pos = next + 1;
    if (element.empty()) continue;
    auto it = node->Children.find(element);
    if (it == node->Children.end() || !it->second) return nullptr;
    if (it->second->gen != r.gen) it->second = copyNode(*it->second, r.gen);
    node = it->second.get();
  }
  return node;
}

class remoteFS final : public Handle, public std::enable_shared_from_this<remoteFS> {
 public:
  remoteFS(contextx::Sync ctx, std::shared_ptr<api::Handle> apiHandle,
           std::shared_ptr<CheckChangesQueue> queue, std::string authId, StatusFunc status,
           std::string userPath)
      : ctx_(std::move(ctx)),
        api_(std::move(apiHandle)),
        checkChangesQueue_(std::move(queue)),
        authId_(std::move(authId)),
        status_(std::move(status)),
        userPath_(std::move(userPath)) {}

  void start() {
    loadCache();
    lck_.lock();
    locked_ = true;
    logx::Info("Starting remote fs", logx::String("user", authId_));
    if (auto err = contextx::Go(ctx_, [self = shared_from_this()] { self->run(); })) {
      logx::Error("Error starting remote fs", logx::String("user", authId_), logx::Err(err));
    }
  }

  errorx::Result<treesync::RemoteItems> GetChildren(const std::string& relativePath) override {
    sharedGuard guard(lck_);
    logx::Debug("Getting remote children", logx::String("relative_path", relativePath),
                logx::String("user", authId_));
    if (!root_) return errorx::Fail(errorx::New("item " + relativePath + " not found"));
    treesync::RemoteItems items;
    const cacheObject* node = getCacheItem(root_.get(), relativePath);
    if (!node || !node->Folder) return items;
    items.reserve(node->Folder->Children.size());
    for (const auto& child : node->Folder->Children) {
      treesync::RemoteItem item{
          filepathx::Join(filepathx::Style::kSlash, {relativePath, child.GetLocalName()}),
          !isFile(child), child.Etag.value_or("")};
      logx::Debug("Remote children", logx::String("relative_path", relativePath),
                  logx::String("user", authId_), logx::Bool("dir", item.Dir),
                  logx::String("etag", item.Etag),
                  logx::String("child_relative_path", item.RelativePath));
      items.push_back(std::move(item));
    }
    return items;
  }

  // The one entry of GetChildren(folder) for path, without building the folder's other entries.
  errorx::Result<treesync::RemoteItems> GetChildrenMatching(const std::string& folder,
                                                            const std::string& path) override {
    sharedGuard guard(lck_);
    logx::Debug("Getting remote children", logx::String("relative_path", folder),
                logx::String("user", authId_), logx::String("child_relative_path", path));
    if (!root_) return errorx::Fail(errorx::New("item " + folder + " not found"));
    treesync::RemoteItems items;
    const cacheObject* node = getCacheItem(root_.get(), folder);
    if (!node || !node->Folder) return items;
    for (const auto& child : node->Folder->Children) {
      const std::string name = child.GetLocalName();
      if (isPlainName(name) && !path.ends_with(name)) continue;
      std::string joined = filepathx::Join(filepathx::Style::kSlash, {folder, name});
      if (joined != path) continue;
      treesync::RemoteItem item{std::move(joined), !isFile(child), child.Etag.value_or("")};
      logx::Debug("Remote children", logx::String("relative_path", folder),
                  logx::String("user", authId_), logx::Bool("dir", item.Dir),
                  logx::String("etag", item.Etag),
                  logx::String("child_relative_path", item.RelativePath));
      items.push_back(std::move(item));
    }
    return items;
  }

  // GetChildrenMatching for each path, under one hold of the cache's lock and in one pass over
  // the folder's children, however many paths are asked for.
  std::vector<errorx::Result<treesync::RemoteItems>> GetEachChildMatching(
      const std::string& folder, std::span<const std::string> paths) override {
    sharedGuard guard(lck_);
    for (const std::string& path : paths) {
      logx::Debug("Getting remote children", logx::String("relative_path", folder),
                  logx::String("user", authId_), logx::String("child_relative_path", path));
    }
    if (!root_) {
      return std::vector<errorx::Result<treesync::RemoteItems>>(
          paths.size(), errorx::Fail(errorx::New("item " + folder + " not found")));
    }
    std::vector<errorx::Result<treesync::RemoteItems>> out(paths.size(), treesync::RemoteItems{});
    const cacheObject* node = getCacheItem(root_.get(), folder);
    if (!node || !node->Folder) return out;
    // Where each path asked for stands in paths, and the last segments a plain name must equal.
    std::unordered_map<std::string_view, std::vector<std::size_t>> at;
    std::unordered_set<std::string_view> lastSegments;
    for (std::size_t k = 0; k < paths.size(); ++k) {
      at[paths[k]].push_back(k);
      const std::string_view p = paths[k];
      lastSegments.insert(p.substr(p.rfind('/') + 1));
    }
    for (const auto& child : node->Folder->Children) {
      const std::string name = child.GetLocalName();
      if (isPlainName(name) && !lastSegments.contains(name)) continue;
      std::string joined = filepathx::Join(filepathx::Style::kSlash, {folder, name});
      const auto found = at.find(joined);
      if (found == at.end()) continue;
      treesync::RemoteItem item{std::move(joined), !isFile(child), child.Etag.value_or("")};
      logx::Debug("Remote children", logx::String("relative_path", folder),
                  logx::String("user", authId_), logx::Bool("dir", item.Dir),
                  logx::String("etag", item.Etag),
                  logx::String("child_relative_path", item.RelativePath));
      for (std::size_t k : found->second) out[k]->push_back(item);
    }
    return out;
  }

  errorx::Result<api::FolderChild> GetChild(const path::RemotePath& p) override {
    sharedGuard guard(lck_);
    const cacheObject* parent = getCacheItem(root_.get(), p.Dir().String());
    if (!parent || !parent->Folder) {
      return errorx::Fail(errorx::New("parent of " + p.String() + " not found"));
    }
    const std::string base = p.Base();
    for (const auto& child : parent->Folder->Children) {
      if (child.GetLocalName() == base) return child;
    }
    return errorx::Fail(errorx::New("item " + p.String() + " not found"));
  }

  bool IsOnline() const override { return online_.load(std::memory_order_acquire); }

  void waitForWaitingReaders(std::size_t n) const { lck_.waitForWaitingReaders(n); }

 private:
  struct checkResult {
    std::vector<std::string> changed;
    cacheNode tree;
    bool ok = false;
  };

  // The refresh task: a fault that unwinds one life of it is logged and the task starts again
  // with its state as it was (the lock stays held if it was).
  void run() {
    for (;;) {
      try {
        refreshLoop();
        return;
      } catch (const std::exception& e) {
        logx::Error("Remote fs crashed! Restarting", logx::String("user", authId_),
                    logx::String("error", e.what()));
      } catch (...) {
        logx::Error("Remote fs crashed! Restarting", logx::String("user", authId_));
      }
    }
  }

  void refreshLoop() {
    clockx::Clock& clock = ctx_.Clock();
    clockx::MonoTime due = clock.MonoNow() + kRefreshPeriod;
    for (;;) {
      const clockx::Timer timer = clock.NewTimerAt(due);
      const int fired = chanx::Select({chanx::Recv(ctx_.Done()), chanx::Recv(timer.C())});
      if (fired == 0) {
        stop();
        return;
      }
      refreshOnce();
      // The next tick keeps the one-second grid; a refresh that overran it is followed at once.
      due += kRefreshPeriod;
      if (due < clock.MonoNow()) due = clock.MonoNow();
    }
  }

  void refreshOnce() {
    if (!locked_) {
      lck_.lock();
      locked_ = true;
    }
    checkResult result = checkCache();
    if (!result.ok) {
      // Readers keep waiting until a refresh succeeds again.
      online_.store(false, std::memory_order_release);
      return;
    }
    if (result.tree != root_) {
      auto [addCtx, stopAdd] = ctx_.WithCancel();
      contextx::StopOnExit stopAdding(stopAdd);
      for (const auto& p : result.changed) {
        logx::Debug("Adding path to checkChanges queue", logx::String("user", authId_),
                    logx::String("relative_path", p));
        if (auto added = checkChangesQueue_->Add(addCtx, queuex::NewStringQueueItem(p)); !added) {
          logx::Debug("Error adding to check changes queue", logx::String("user", authId_),
                      logx::String("relative_path", p), logx::Err(added.error()));
        }
      }
    }
    root_ = std::move(result.tree);
    fetchFailureReported_ = false;
    online_.store(true, std::memory_order_release);
    lck_.unlock();
    locked_ = false;
  }

  void stop() {
    if (locked_) {
      lck_.unlock();
      locked_ = false;
    }
    logx::Info("Stopping remote fs", logx::String("user", authId_));
    saveCache();
  }

  checkResult checkCache() {
    logx::Debug("Building remote fs cache", logx::String("user", authId_));
    auto [fetchCtx, stopFetch] = ctx_.WithCancel();
    auto [mergeCtx, stopMerge] = ctx_.WithCancel();
    // Declared in this order so that the fetches end before the merge context.
    contextx::StopOnExit endMerge(stopMerge);
    contextx::StopOnExit endFetch(stopFetch);

    refreshRun r;
    r.oldRoot = root_;
    r.gen = ++generation_;
    r.jobs = chanx::Chan<std::string>::Make(kQueueCapacity);
    r.merge = mergeCtx;
    auto results = chanx::Chan<objectResponse>::Make(kQueueCapacity);

    std::int64_t received = 0;
    changedList changed;
    // Merges one folder's answer into the new tree; false ends the refresh as failed.
    auto take = [&](objectResponse res) {
      ++received;
      if (res.err) {
        // A server that cannot be reached (or keeps failing) holds every check of the session
        // until it answers again: the first failure shows as an error, so the user learns why
        // nothing is carried over; the same failure every second after it would only repeat it.
        if (fetchFailureReported_) {
          logx::Debug("Error fetching item", logx::String("user", authId_),
                      logx::String("relative_path", res.path), logx::Err(res.err));
        } else {
          logx::Error("Error fetching item", logx::String("user", authId_),
                      logx::String("relative_path", res.path), logx::Err(res.err));
          fetchFailureReported_ = true;
        }
        return false;
      }
      auto update = checkUpdate(r, res.path, std::move(res.folder));
      if (!update) {
        if (mergeCtx.Err()) {
          logx::Debug("Error checking update", logx::String("user", authId_),
                      logx::String("relative_path", res.path), logx::Err(update.error()));
        } else {
          logx::Error("Error checking update", logx::String("user", authId_),
                      logx::String("relative_path", res.path), logx::Err(update.error()));
        }
        return false;
      }
      if (*update) {
        changed.add(res.path);
        if (status_) status_(received, r.expected);
      }
      return true;
    };

    // The root is read on this task. While nothing changes, as in every second of an idle
    // session, its unchanged stamp is the whole refresh, and no fetch task is started.
    objectResponse rootRes = fetchFolder(fetchCtx, "/");
    // A session that stops during the read ends the refresh without an error of its own.
    bool ok = false;
    if (!mergeCtx.Err()) {
      if (!rootRes.err && !unchangedBelow(getCacheItem(r.oldRoot.get(), "/"), *rootRes.folder)) {
        // The sub-folders to read are queued while the root is merged.
        if (auto err = spawnFetchWorker(fetchCtx, r.jobs, results)) {
          logx::Error("Error starting remote fs fetches", logx::String("user", authId_),
                      logx::Err(err));
          return {};
        }
      }
      ok = take(std::move(rootRes));
      while (ok && received < r.expected) {
        objectResponse res;
        ok = chanx::Select({chanx::Recv(mergeCtx.Done()), chanx::Recv(results, &res)}) == 1 &&
             take(std::move(res));
      }
    }

    checkResult out;
    out.ok = ok;
    if (ok) {
      logx::Debug("Remote fs cache updated successfully, unlocking", logx::String("user", authId_));
      out.tree = r.newRoot ? std::move(r.newRoot) : root_;
      out.changed = changed.paths();
    }
    stopFetch();  // cancels the dispatcher and every fetch, and waits for them
    logx::Debug("Remote fs cache check done", logx::String("user", authId_));
    return out;
  }

  // Whether the cached folder old has the stamp of the fetched listing f, so that nothing at or
  // below the folder changed. A stamp that moved back is a change too: a folder moved in from
  // elsewhere keeps its own, possibly older, stamp.
  static bool unchangedBelow(const cacheObject* old, const api::Folder& f) {
    return old && old->Folder && old->Folder->SyncLastModified == f.SyncLastModified;
  }

  // Merges the fetched listing f of the folder at p into the refresh's new tree; true when the
  // folder's listing changed.
  errorx::Result<bool> checkUpdate(refreshRun& r, const std::string& p,
                                   std::shared_ptr<const api::Folder> f) {
    const cacheObject* old = getCacheItem(r.oldRoot.get(), p);
    if (unchangedBelow(old, *f)) return false;
    const bool changed = !old || !old->Folder || old->Folder->IsChanged(*f);

    if (!r.newRoot) {
      r.newRoot = r.oldRoot ? copyNode(*r.oldRoot, r.gen) : std::make_shared<cacheObject>();
      r.newRoot->gen = r.gen;
    }
    cacheObject* node = nullptr;
    if (p == "/") {
      node = r.newRoot.get();
    } else {
      cacheObject* parent = ownNode(r, filepathx::Dir(filepathx::Style::kSlash, p));
      if (!parent) return errorx::Fail(errorx::New("Error fetching parent"));
      cacheNode& slot = parent->Children[filepathx::Base(filepathx::Style::kSlash, p)];
      if (!slot) {
        slot = std::make_shared<cacheObject>();
        slot->gen = r.gen;
      } else if (slot->gen != r.gen) {
        slot = copyNode(*slot, r.gen);
      }
      node = slot.get();
    }
    node->Folder = f;

    // Sub-folders that are no longer listed as folders leave the tree.
    std::unordered_set<std::string> folders;
    for (const auto& child : f->Children) {
      if (!isFile(child)) folders.insert(child.GetLocalName());
    }
    std::erase_if(node->Children,
                  [&](const auto& entry) { return !folders.contains(entry.first); });

    for (const auto& child : f->Children) {
      if (isFile(child)) continue;
      std::string job = joinRemote(p, child.GetLocalName());
      if (chanx::Select({chanx::Send(r.jobs, &job), chanx::Recv(r.merge.Done())}) == 1) {
        return errorx::Fail(r.merge.Err());
      }
      ++r.expected;
    }
    return changed;
  }

  // One folder read handed from the dispatcher to a fetch task.
  struct fetchJob {
    std::string path;
    contextx::Sync ctx;
    contextx::StopFunc stop;
  };

  // The fetch dispatcher: takes folder paths from jobs and has each one fetched under a
  // context of its own, at most kMaxFetches at a time, until fetchCtx ends; then stops the
  // fetches still running. Fetch tasks are started as needed and kept for the rest of the
  // refresh, so a large refresh starts at most kMaxFetches threads, and one that reads only
  // "/" starts one.
  errorx::Error spawnFetchWorker(const contextx::Sync& fetchCtx, chanx::Chan<std::string> jobs,
                                 chanx::Chan<objectResponse> results) {
    return contextx::Go(fetchCtx, [this, fetchCtx, jobs, results] {
      auto slots = chanx::Chan<chanx::Unit>::Make(kMaxFetches);
      for (std::size_t i = 0; i < kMaxFetches; ++i) slots.TrySend(chanx::Unit{});
      auto stops = std::make_shared<fetchStops>();
      // A hand-over: a send succeeds only when an idle fetch task is waiting.
      auto work = chanx::Chan<fetchJob>::Make(0);
      for (;;) {
        std::string p;
        if (chanx::Select({chanx::Recv(fetchCtx.Done()), chanx::Recv(jobs, &p)}) == 0) break;
        if (chanx::Select({chanx::Recv(fetchCtx.Done()), chanx::Recv(slots)}) == 0) break;
        auto [one, stopOne] = fetchCtx.WithCancel();
        stops->Store(p, stopOne);
        fetchJob job{std::move(p), one, stopOne};
        if (chanx::TrySelect({chanx::Send(work, &job)}) == 0) continue;
        // Every fetch task is busy, and each holds a slot: at most kMaxFetches are started.
        const std::string path = job.path;
        const errorx::Error err = contextx::Go(fetchCtx, [this, fetchCtx, first = std::move(job),
                                                          work, results, stops, slots]() mutable {
          fetchJob next = std::move(first);
          for (;;) {
            fetch(next.ctx, next.path, results);
            next.stop();
            stops->Delete(next.path);
            slots.TrySend(chanx::Unit{});
            if (chanx::Select({chanx::Recv(fetchCtx.Done()), chanx::Recv(work, &next)}) == 0) {
              return;
            }
          }
        });
        if (err) {
          // The folder counts as failed, so the refresh ends and the next one tries again.
          stops->Delete(path);
          stopOne();
          slots.TrySend(chanx::Unit{});
          objectResponse failed{path, nullptr, err};
          chanx::Select({chanx::Send(results, &failed), chanx::Recv(fetchCtx.Done())});
        }
      }
      stops->Range([](const std::string&, const contextx::StopFunc& stopOne) {
        stopOne();
        return true;
      });
    });
  }

  void fetch(const contextx::Sync& ctx, const std::string& p,
             const chanx::Chan<objectResponse>& results) {
    objectResponse res = fetchFolder(ctx, p);
    chanx::Select({chanx::Send(results, &res), chanx::Recv(ctx.Done())});
  }

  // Reads the folder at p from the server.
  objectResponse fetchFolder(const contextx::Sync& ctx, const std::string& p) {
    objectResponse res{p, nullptr, {}};
    try {
      auto item = api_->GetMetadata(ctx, p);
      if (!item) {
        res.err = item.error();
      } else if (const api::Folder* folder = item->AsFolder()) {
        res.folder = usableListing(p, *folder);
      } else {
        res.err = errorx::New("Item is not a folder");
      }
    } catch (const std::exception& e) {
      res.folder = nullptr;
      res.err = errorx::New(std::string("error fetching folder: ") + e.what());
    }
    return res;
  }

  // The listing without the entries whose local name cannot be one element of a local path, or
  // (in "/shares") cannot be addressed on the server: a server answer must never make the
  // client touch a path outside the sync root, nor send a request for another item.
  std::shared_ptr<const api::Folder> usableListing(const std::string& p, const api::Folder& f) {
    auto out = std::make_shared<api::Folder>(static_cast<const api::FileSystemItem&>(f));
    out->Children.reserve(f.Children.size());
    const bool shares = p == "/shares";
    for (const auto& child : f.Children) {
      std::string local = child.GetLocalName();
      if (!validLocalName(local) || (shares && !api::IsAddressableShareName(local))) {
        logx::Error("Remote item name is not usable locally, left out",
                    logx::String("user", authId_), logx::String("relative_path", p),
                    logx::String("name", local));
        continue;
      }
      out->Children.push_back(child);
    }
    return out;
  }

  std::string cacheFile() const { return userPath_ + "-cache.json"; }

  void loadCache() {
    const std::string file = cacheFile();
    // Through dirx, whose Windows calls take the long form of the path: a profile folder may
    // lie deeper than MAX_PATH.
    auto read = dirx::ReadWholeFile(file);
    if (!read) {
      if (errorx::Is(read.error(), dirx::ErrNotExist)) {
        logx::Info("No cache file rebuilding-it", logx::String("user", authId_));
      } else {
        logx::Error("Error loading cache file", logx::String("user", authId_),
                    logx::Err(read.error()));
      }
      return;
    }
    const std::string& text = *read;
    auto root = decodeCache(text);
    if (!root) {
      logx::Error("Error reading cache file, rebuilding-it", logx::String("user", authId_),
                  logx::Err(errorx::Wrap("error decoding " + file, root.error())));
      return;
    }
    root_ = std::move(*root);
  }

  void saveCache() {
    logx::Info("Saving cache", logx::String("user", authId_));
    const std::string file = cacheFile();
    // A hidden, system file cannot be truncated on Windows: make it normal first.
    if (auto existing = dirx::Stat(file);
        existing || !errorx::Is(existing.error(), dirx::ErrNotExist)) {
      if (auto normal = fileattr::Set(file, fileattr::kNormal); !normal) {
        logx::Error("Error setting cache file as hidden", logx::String("user", authId_),
                    logx::Err(normal.error()));
      }
    }
    const std::string text = encodeCache(root_.get());
    if (auto err = dirx::WriteWholeFile(file, text)) {
      logx::Error("Error saving cache file", logx::String("user", authId_), logx::Err(err));
      return;
    }
    std::error_code ec;
    fs::permissions(toFsPath(file),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read,
                    ec);
    if (auto hidden = fileattr::Set(file, fileattr::kHidden | fileattr::kSystem); !hidden) {
      logx::Error("Error setting cache file as hidden", logx::String("user", authId_),
                  logx::Err(hidden.error()));
    }
  }

  const contextx::Sync ctx_;
  const std::shared_ptr<api::Handle> api_;
  const std::shared_ptr<CheckChangesQueue> checkChangesQueue_;
  const std::string authId_;
  const StatusFunc status_;
  const std::string userPath_;

  mutable rwGate lck_;  // readers: GetChildren, GetChild; writer: the refresh task
  // Owned by the refresh task (and by start before the task exists): whether it holds lck_.
  bool locked_ = false;
  // Guarded by lck_; replaced only by the refresh task while it holds lck_ for writing.
  cacheNode root_;
  std::atomic<bool> online_{false};
  std::uint64_t generation_ = 0;  // refresh task only
  // A failed fetch has been logged as an error since the last successful refresh; refresh task
  // only.
  bool fetchFailureReported_ = false;
};

}  // namespace

std::shared_ptr<Handle> New(const contextx::Sync& ctx, std::shared_ptr<api::Handle> api,
                            std::shared_ptr<CheckChangesQueue> checkChangesQueue,
                            std::string authId, StatusFunc status, std::string userPath) {
  auto h = std::make_shared<remoteFS>(ctx, std::move(api), std::move(checkChangesQueue),
                                      std::move(authId), std::move(status), std::move(userPath));
  h->start();
  return h;
}

void waitForWaitingReaders(Handle& h, std::size_t n) {
  dynamic_cast<remoteFS&>(h).waitForWaitingReaders(n);
}

}  // namespace remotefs
