// Sync roots of the Linux layer: registration and connection in this process, fetch requests
// raised by hydration and answered by CfExecuteTransferData, and rename notifications.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "x/chanx/chanx.h"
#include "x/contextx/contextx.h"
#include "x/logx/logx.h"
#include "x/windowsx/cfapi/codec.h"
#include "x/windowsx/cfapi/fetch_clock.h"
#include "x/windowsx/cfapi/layer_linux.h"
#include "x/windowsx/cfapi/rename_linux.h"

namespace cfapi {
namespace linux_layer {
namespace {

constexpr clockx::Duration kFetchTimeout = std::chrono::seconds(60);

std::atomic<clockx::Clock*> gFetchClock{nullptr};

clockx::Clock& FetchClock() {
  clockx::Clock* c = gFetchClock.load();
  return c != nullptr ? *c : clockx::Real();
}

struct Connection;

// One fetch-data request: raised by a hydration, answered by transfers, ended once.
struct Request {
  CfRequestKey key = 0;
  CfTransferKey transferKey = 0;
  CfConnectionKey connection;
  std::string path;
  Range required;
  std::int64_t fileSize = 0;
  int fd = -1;  // written by transfers; closed with the request record
  chanx::Chan<chanx::Unit> done = chanx::Chan<chanx::Unit>::Make(0);

  std::mutex mu;
  bool ended = false;    // guarded by mu
  errorx::Error result;  // guarded by mu
  RangeSet delivered;    // guarded by mu

  ~Request() {
    if (fd >= 0) ::close(fd);
  }

  // Ends the request with err (none for success); false when it had ended already.
  bool End(errorx::Error err) {
    {
      std::lock_guard lock(mu);
      if (ended) return false;
      ended = true;
      result = std::move(err);
    }
    done.Close();
    return true;
  }
};

struct Connection {
  CfConnectionKey key;
  std::string root;
  std::int64_t rootIno = 0;
  CfCallbackRegistration handlers;
  void* context = nullptr;
  contextx::Sync ctx;
  contextx::StopFunc stop;
  std::unique_ptr<RenameWatcher> watcher;

  std::mutex mu;
  bool closing = false;                                       // guarded by mu
  std::map<CfRequestKey, std::shared_ptr<Request>> requests;  // guarded by mu

  // Runs fn on a thread of this connection, unless it is being disconnected (the
  // disconnection itself still raises its cancellations). A handler that throws is logged and
  // the request is left to its time-out.
  bool Launch(std::function<void()> fn, bool evenIfClosing = false) {
    std::lock_guard lock(mu);
    if (closing && !evenIfClosing) return false;
    contextx::Go(ctx, [fn = std::move(fn), root = root] {
      try {
        fn();
      } catch (const std::exception& e) {
        logx::Error("Cloud files callback crashed", logx::String("os_path", root),
                    logx::String("error", e.what()));
      } catch (...) {
        logx::Error("Cloud files callback crashed", logx::String("os_path", root));
      }
    });
    return true;
  }
};

struct Layer {
  std::mutex mu;
  std::map<std::string, CfSyncRegistration> registered;                 // guarded by mu
  std::unordered_map<std::int64_t, std::shared_ptr<Connection>> byKey;  // guarded by mu
  std::unordered_map<CfRequestKey, std::shared_ptr<Request>> requests;  // guarded by mu
  std::int64_t nextKey = 1;                                             // guarded by mu
};

Layer& TheLayer() {
  static Layer* l = new Layer();  // lives for the whole process
  return *l;
}

std::string Canonical(std::string_view path) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(std::filesystem::absolute(std::string(path)), ec);
  if (ec) return std::filesystem::absolute(std::string(path)).lexically_normal().string();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool Below(const std::string& path, const std::string& root) {
  if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return false;
  return path.size() == root.size() || path[root.size()] == '/' || root == "/";
}

// The connection whose root holds path (the deepest one), or null.
std::shared_ptr<Connection> ConnectionFor(const std::string& path) {
  Layer& l = TheLayer();
  std::lock_guard lock(l.mu);
  std::shared_ptr<Connection> best;
  for (const auto& [k, c] : l.byKey) {
    if (Below(path, c->root) && (!best || c->root.size() > best->root.size())) best = c;
  }
  return best;
}

std::shared_ptr<CorrelationVector> FreshCorrelationVector() {
  auto cv = std::make_shared<CorrelationVector>();
  cv->Version = 1;
  return cv;
}

CfProcessInfo OwnProcess() {
  CfProcessInfo p;
  p.ProcessId = static_cast<std::uint32_t>(::getpid());
  std::error_code ec;
  p.ImagePath = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  return p;
}

// Records the delivered ranges of an ended request as on disk.
errorx::Error RecordDelivered(const std::string& path, const RangeSet& delivered) {
  if (delivered.empty()) return {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError(errno);
  std::lock_guard lock(StateMutex());
  auto s = LoadState(fd);
  errorx::Error err;
  if (!s) {
    err = s.error();
  } else if (*s) {
    for (const Range& r : delivered) AddRange((*s)->onDisk, r);
    err = StoreState(fd, **s);
  }
  ::close(fd);
  return err;
}

void RaiseCancel(const std::shared_ptr<Connection>& c, const std::shared_ptr<Request>& r,
                 bool evenIfClosing = false) {
  if (!c->handlers.CancelFetchData) return;
  auto info = std::make_shared<CfCallbackInfo>();
  info->ConnectionKey = c->key;
  info->CallbackContext = c->context;
  info->NormalizedPath = r->path;
  info->SyncRootFileId = c->rootIno;
  info->FileSize = r->fileSize;
  info->TransferKey = r->transferKey;
  info->RequestKey = r->key;
  CfCallbackParametersCancel params;
  params.paramSize = sizeof params;
  params.FileOffset = r->required.begin;
  params.Length = r->required.end - r->required.begin;
  auto handler = c->handlers.CancelFetchData;
  c->Launch([handler, info, params] { handler(info.get(), &params); }, evenIfClosing);
}

// One fetch of [range] of a placeholder: raise, wait, record what arrived.
errorx::Error Fetch(const std::shared_ptr<Connection>& c, const LinuxHandle& h,
                    const PlaceholderState& state, std::int64_t size, Range range) {
  auto req = std::make_shared<Request>();
  req->connection = c->key;
  req->path = h.path;
  req->required = range;
  req->fileSize = size;
  req->fd = ::open(h.path.c_str(), O_WRONLY | O_CLOEXEC);
  if (req->fd < 0) return ErrnoError(errno);
  Layer& l = TheLayer();
  {
    std::lock_guard lock(l.mu);
    req->key = l.nextKey++;
    req->transferKey = l.nextKey++;
  }
  {
    // Registered under the connection's lock, so a disconnection either sees the request or
    // has already refused it.
    std::lock_guard lock(c->mu);
    if (c->closing) return ErrCloudProviderNotRunning.Err();
    c->requests.emplace(req->key, req);
  }
  {
    std::lock_guard lock(l.mu);
    l.requests.emplace(req->key, req);
  }
  auto forget = [&] {
    {
      std::lock_guard lock(l.mu);
      l.requests.erase(req->key);
    }
    std::lock_guard lock(c->mu);
    c->requests.erase(req->key);
  };

  auto info = std::make_shared<CfCallbackInfo>();
  info->ConnectionKey = c->key;
  info->CallbackContext = c->context;
  info->SyncRootFileId = c->rootIno;
  info->FileId = static_cast<std::int64_t>(h.ino);
  info->FileSize = size;
  info->FileIdentity = state.identity;
  info->NormalizedPath = h.path;
  info->TransferKey = req->transferKey;
  info->CorrelationVector = FreshCorrelationVector();
  info->ProcessInfo = OwnProcess();
  info->RequestKey = req->key;
  auto params = std::make_shared<CfCallbackParametersFetchData>();
  params->RequiredFileOffset = range.begin;
  params->RequiredLength = range.end - range.begin;
  params->OptionalFileOffset = range.begin;
  params->OptionalLength = range.end - range.begin;

  auto handler = c->handlers.FetchData;
  if (!handler || !c->Launch([handler, info, params] { handler(info.get(), params.get()); })) {
    req->End(ErrCloudProviderNotRunning.Err());
  }

  clockx::Timer timer = FetchClock().NewTimer(kFetchTimeout);
  const int fired = chanx::Select({chanx::Recv(req->done), chanx::Recv(timer.C())});
  timer.Stop();
  if (fired == 1 && req->End(ErrCloudRequestTimeout.Err())) RaiseCancel(c, req);
  forget();

  RangeSet delivered;
  errorx::Error result;
  {
    std::lock_guard lock(req->mu);
    delivered = req->delivered;
    result = req->result;
  }
  if (auto err = RecordDelivered(h.path, delivered); err && !result) result = err;
  return result;
}

}  // namespace

std::int64_t SyncRootFileIdOf(const std::string& path) {
  auto c = ConnectionFor(path);
  return c ? c->rootIno : 0;
}

errorx::Error HydrateRanges(LinuxHandle& h, const PlaceholderState& state, std::int64_t size,
                            const RangeSet& missing) {
  auto c = ConnectionFor(h.path);
  if (!c) return ErrCloudProviderNotRunning.Err();
  for (const Range& r : missing) {
    if (auto err = Fetch(c, h, state, size, r)) return err;
  }
  return {};
}

void RaiseRenameCompletion(const CfConnectionKey key, const std::string& from,
                           const std::string& to) {
  std::shared_ptr<Connection> c;
  {
    Layer& l = TheLayer();
    std::lock_guard lock(l.mu);
    auto it = l.byKey.find(key.Internal);
    if (it == l.byKey.end()) return;
    c = it->second;
  }
  if (!c->handlers.NotifyRenameCompletion) return;
  auto info = std::make_shared<CfCallbackInfo>();
  info->ConnectionKey = c->key;
  info->CallbackContext = c->context;
  info->SyncRootFileId = c->rootIno;
  info->NormalizedPath = to;
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    info->FileId = static_cast<std::int64_t>(st.st_ino);
    info->FileSize = static_cast<std::int64_t>(st.st_size);
  }
  auto params = std::make_shared<CfCallbackParametersNotifyRenameCompletion>();
  params->SourcePath = from;
  auto handler = c->handlers.NotifyRenameCompletion;
  c->Launch([handler, info, params] { handler(info.get(), params.get()); });
}

}  // namespace linux_layer

using namespace linux_layer;

void SetFetchClock(clockx::Clock& clock) {
  gFetchClock.store(&clock);
}

errorx::Error CfRegisterSyncRoot(std::string_view path, std::uint32_t /*flags*/,
                                 const CfSyncRegistration& registration,
                                 const CfSyncPolicies& /*policies*/) {
  constexpr std::string_view kMsg = "Error CfRegisterSyncRoot result %w";
  if (auto p16 = ToUtf16(path); !p16) return p16.error();
  RegistrationBuffers check;
  if (auto err = DllEncode(registration, check)) return err;
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return errorx::Wrap(kMsg, ErrnoError(errno));
  if (!S_ISDIR(st.st_mode)) return errorx::Wrap(kMsg, ErrPathNotFound.Err());
  Layer& l = TheLayer();
  std::lock_guard lock(l.mu);
  l.registered[Canonical(path)] = registration;
  return {};
}

errorx::Result<CfConnectionKey> CfConnectSyncRoot(std::string_view path,
                                                  const CfCallbackRegistration& callbacks,
                                                  void* callbackContext, std::uint32_t /*flags*/) {
  constexpr std::string_view kMsg = "Error CfConnectSyncRoot result %w";
  if (auto p16 = ToUtf16(path); !p16) return errorx::Fail(p16.error());
  auto c = std::make_shared<Connection>();
  c->root = Canonical(path);
  struct stat st {};
  if (::stat(c->root.c_str(), &st) != 0) return errorx::Fail(errorx::Wrap(kMsg, ErrnoError(errno)));
  c->rootIno = static_cast<std::int64_t>(st.st_ino);
  c->handlers = callbacks;
  c->context = callbackContext;
  std::tie(c->ctx, c->stop) = contextx::New(clockx::Real());
  Layer& l = TheLayer();
  {
    std::lock_guard lock(l.mu);
    if (!l.registered.contains(c->root)) {
      c->stop();
      return errorx::Fail(errorx::Wrap(kMsg, ErrCloudNotUnderSyncRoot.Err()));
    }
    for (const auto& [k, other] : l.byKey) {
      if (other->root == c->root) {
        c->stop();
        return errorx::Fail(errorx::Wrap(kMsg, ErrCloudAlreadyConnected.Err()));
      }
    }
    c->key.Internal = l.nextKey++;
    l.byKey.emplace(c->key.Internal, c);
  }
  if (callbacks.NotifyRenameCompletion) {
    auto watcher = StartRenameWatcher(c->ctx, c->key, c->root);
    if (!watcher) {
      {
        std::lock_guard lock(l.mu);
        l.byKey.erase(c->key.Internal);
      }
      c->stop();
      return errorx::Fail(errorx::Wrap(kMsg, watcher.error()));
    }
    c->watcher = std::move(*watcher);
  }
  return c->key;
}

errorx::Error CfDisconnectSyncRoot(CfConnectionKey key) {
  constexpr std::string_view kMsg = "Error CfDisconnectSyncRoot result %w";
  Layer& l = TheLayer();
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(l.mu);
    auto it = l.byKey.find(key.Internal);
    if (it == l.byKey.end()) return errorx::Wrap(kMsg, ErrCloudInvalidRequest.Err());
    c = it->second;
    l.byKey.erase(it);
  }
  // Open requests are withdrawn: the provider hears of it, the hydrations waiting on them
  // return "canceled by user".
  std::map<CfRequestKey, std::shared_ptr<Request>> open;
  {
    std::lock_guard lock(c->mu);
    c->closing = true;
    open = c->requests;
  }
  for (auto& [k, r] : open) {
    if (r->End(ErrCloudRequestCanceled.Err())) RaiseCancel(c, r, true);
  }
  if (c->watcher) c->watcher->Stop();
  c->stop();  // waits for every callback and the watcher thread
  return {};
}

errorx::Error CfExecuteTransferData(CfOperationInfo& op,
                                    CfOperationParametersTransferData& params) {
  constexpr std::string_view kMsg = "Error CfExecuteTransferData %w";
  StampTransferData(op, params);
  std::shared_ptr<Request> req;
  {
    Layer& l = TheLayer();
    std::lock_guard lock(l.mu);
    auto it = l.requests.find(op.RequestKey);
    if (it != l.requests.end()) req = it->second;
  }
  if (!req || req->connection.Internal != op.ConnectionKey.Internal ||
      req->transferKey != op.TransferKey) {
    return errorx::Wrap(kMsg, ErrCloudRequestCanceled.Err());
  }
  {
    std::lock_guard lock(req->mu);
    if (req->ended) return errorx::Wrap(kMsg, ErrCloudRequestCanceled.Err());
  }
  if (params.CompletionStatus != StatusSuccess) {
    req->End(params.CompletionStatus == StatusCancelled ? ErrCloudRequestCanceled.Err()
                                                        : ErrCloudUnsuccessful.Err());
    return {};
  }
  if (params.Buffer == nullptr || params.Offset < 0 || params.Length <= 0 ||
      params.Offset > req->fileSize - params.Length) {
    return errorx::Wrap(kMsg, ErrInvalidArgument.Err());
  }
  const auto* p = static_cast<const char*>(params.Buffer);
  std::int64_t done = 0;
  while (done < params.Length) {
    const ssize_t n = ::pwrite(req->fd, p + done, static_cast<std::size_t>(params.Length - done),
                               params.Offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorx::Wrap(kMsg, ErrnoError(errno));
    }
    done += n;
  }
  bool complete = false;
  {
    std::lock_guard lock(req->mu);
    // Data that lands after the end stays unrecorded: the record never claims more than it
    // knows to be there.
    if (req->ended) return errorx::Wrap(kMsg, ErrCloudRequestCanceled.Err());
    AddRange(req->delivered, Range{params.Offset, params.Offset + params.Length});
    const RangeSet& d = req->delivered;
    complete = d.size() == 1 ? (d[0].begin <= req->required.begin && d[0].end >= req->required.end)
                             : Missing(d, req->required).empty();
  }
  if (complete) req->End({});
  return {};
}

errorx::Error CfExecuteNotifyRename(CfOperationInfo& op,
                                    CfOperationParametersNotifyRename& params) {
  // Renames are reported after the fact on Linux: there is nothing to acknowledge.
  StampNotifyRename(op, params);
  return errorx::Wrap("Error CfExecuteNotifyRename %w", ErrCloudInvalidRequest.Err());
}

errorx::Error CfReportProviderProgress(CfConnectionKey key, CfTransferKey transferKey,
                                       std::int64_t total, std::int64_t completed) {
  constexpr std::string_view kMsg = "Error CfReportProviderProgres result %w";
  if (total < 0 || completed < 0 || completed > total) {
    return errorx::Wrap(kMsg, ErrInvalidArgument.Err());
  }
  Layer& l = TheLayer();
  std::lock_guard lock(l.mu);
  for (const auto& [k, r] : l.requests) {
    if (r->connection.Internal == key.Internal && r->transferKey == transferKey) return {};
  }
  return errorx::Wrap(kMsg, ErrCloudRequestCanceled.Err());
}

}  // namespace cfapi
