// Sync roots of the Linux layer: registration and connection in this process, fetch requests
// raised by hydration or by other programs' accesses (the on-demand hook) and answered by
// CfExecuteTransferData, and rename notifications.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "x/chanx/chanx.h"
#include "x/contextx/contextx.h"
#include "x/logx/logx.h"
#include "x/windowsx/cfapi/boost_linux.h"
#include "x/windowsx/cfapi/codec.h"
#include "x/windowsx/cfapi/fetch_clock.h"
#include "x/windowsx/cfapi/layer_linux.h"
#include "x/windowsx/cfapi/ondemand_linux.h"
#include "x/windowsx/cfapi/rename_linux.h"
#include "x/windowsx/cfapi/workers_linux.h"

namespace cfapi {
namespace linux_layer {
namespace {

constexpr clockx::Duration kFetchTimeout = std::chrono::seconds(60);

std::atomic<clockx::Clock*> gFetchClock{nullptr};

std::mutex gObserverMu;
HookObserver gObserver;  // guarded by gObserverMu

HookObserver Observer() {
  std::lock_guard lock(gObserverMu);
  return gObserver;
}

clockx::Clock& FetchClock() {
  clockx::Clock* c = gFetchClock.load();
  return c != nullptr ? *c : clockx::Real();
}

// Answers a waiting access once its request has ended: let through when its bytes are on disk,
// refused with an I/O error otherwise, so that a program never reads a hole as data.
void AnswerEnded(AccessEvent& ev, bool haveBytes) {
  if (haveBytes) {
    ev.Allow();
  } else {
    ev.Deny(EIO);
  }
}

// One fetch-data request: raised for a missing range, answered by transfers, ended once. Any
// number of waiters (hydrations, other programs' accesses) share it.
struct Request {
  CfRequestKey key = 0;
  CfTransferKey transferKey = 0;
  CfConnectionKey connection;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  Range required;
  std::int64_t fileSize = 0;
  fdx::Fd fd;        // transfers write here; it raises no access events
  timespec mtime{};  // the modification time the file keeps while data arrives
  std::uint64_t editsAtStart = 0;
  chanx::Chan<chanx::Unit> finished = chanx::Chan<chanx::Unit>::Make(0);  // closed by Finish
  // The 60 s limit, on the fetch clock; armed before the request is shared, stopped by Finish.
  clockx::Timer limit;
  // Set by the one Finish that records, forgets and finishes the ended request.
  std::atomic<bool> finishing{false};

  // Held while a transfer writes; End waits for it, so that no write lands after End.
  std::mutex writeMu;
  // Set once the file's record lists the required range as being written by this process,
  // before the first byte lands (see PlaceholderState::writing).
  std::atomic<bool> writingNoted{false};
  // Set once another program waits for the request's data: the threads that transfer it then
  // run raised until it ends (see boost_linux.h).
  std::atomic<bool> programWaits{false};
  FetchBoost boost;
  std::mutex mu;
  bool ended = false;    // guarded by mu
  errorx::Error result;  // guarded by mu
  RangeSet delivered;    // guarded by mu
  int waiters = 0;       // guarded by mu
  // Closed and replaced after every transfer, so waiters for part of the range wake.
  chanx::Chan<chanx::Unit> progress = chanx::Chan<chanx::Unit>::Make(0);  // guarded by mu
  // Other programs' accesses inside the range, waiting for their bytes without a thread of
  // their own: the transfer that brings the bytes answers them.
  struct Parked {
    std::shared_ptr<AccessEvent> event;
    Range need;
    // Answered only once what the request brought is recorded (an access whose request exists
    // for it alone: the program finds the file's record complete once it has its data).
    bool untilRecorded = false;
  };
  std::vector<Parked> parked;  // guarded by mu
  // Accesses parked until the record, left at the end: answered by whoever records.
  std::vector<Parked> afterRecord;  // guarded by mu
  bool recordAnswered = false;      // guarded by mu
  // Set once what the request delivered is recorded; guarded by the file's state lock.
  bool recorded = false;
  // The first parked access of each program, kept while the request runs: the hook watches
  // that program's exit through it.
  std::map<pid_t, std::shared_ptr<AccessEvent>> readers;  // guarded by mu

  // Ends the request with err (none for success); false when it had ended already. Parked
  // accesses whose bytes arrived are let through, the others fail with an I/O error.
  bool End(errorx::Error err) {
    std::vector<Parked> left;
    std::vector<bool> covered;
    {
      std::lock_guard lock(mu);
      if (ended) return false;
      ended = true;
      result = std::move(err);
      for (Parked& p : std::exchange(parked, {})) {
        if (p.untilRecorded) {
          afterRecord.push_back(std::move(p));
        } else {
          covered.push_back(Missing(delivered, p.need).empty());
          left.push_back(std::move(p));
        }
      }
      readers.clear();  // the hook stops watching them
    }
    // A transfer that found the request running may be writing: it finishes first.
    { std::lock_guard writing(writeMu); }
    boost.End();
    for (std::size_t i = 0; i < left.size(); ++i) AnswerEnded(*left[i].event, covered[i]);
    return true;
  }

  errorx::Error Result() {
    std::lock_guard lock(mu);
    return result;
  }

  // Answers the accesses that waited for the record of the ended request: let through when
  // their bytes arrived and the request ended well, failed with an I/O error otherwise.
  void AnswerRecorded() {
    std::vector<Parked> waiting;
    std::vector<bool> covered;
    bool ok = false;
    {
      std::lock_guard lock(mu);
      recordAnswered = true;
      waiting = std::exchange(afterRecord, {});
      for (const Parked& p : waiting) covered.push_back(Missing(delivered, p.need).empty());
      ok = !result;
    }
    for (std::size_t i = 0; i < waiting.size(); ++i)
      AnswerEnded(*waiting[i].event, ok && covered[i]);
  }
};

struct Connection {
  CfConnectionKey key;
  std::string root;
  std::int64_t rootIno = 0;
  dev_t rootDev = 0;
  CfCallbackRegistration handlers;
  void* context = nullptr;
  contextx::Sync ctx;
  contextx::StopFunc stop;
  std::unique_ptr<Workers> workers;  // run callbacks and the layer's waits, on ctx
  std::unique_ptr<RenameWatcher> watcher;
  fdx::Fd rootFd;  // the root as the layer reaches it (below the bind mount when hooked)
  std::unique_ptr<OnDemandHook> hook;
  std::string hookReason;  // why the hook is unavailable

  std::mutex mu;
  bool closing = false;                                       // guarded by mu
  std::map<CfRequestKey, std::shared_ptr<Request>> requests;  // guarded by mu
  std::map<ino_t, std::uint64_t> edits;  // other programs' modifications seen; guarded by mu

  // Runs fn on a thread of this connection, unless it is being disconnected (the
  // disconnection itself still raises its cancellations and finishes its requests). A handler
  // that throws is logged and the request is left to its time-out. False when the handler was
  // not started.
  bool Launch(std::function<void()> fn, bool evenIfClosing = false) {
    std::lock_guard lock(mu);
    if (closing && !evenIfClosing) return false;
    const errorx::Error err = workers->Go([fn = std::move(fn), root = root] {
      try {
        fn();
      } catch (const std::exception& e) {
        logx::Error("Cloud files callback crashed", logx::String("os_path", root),
                    logx::String("error", e.what()));
      } catch (...) {
        logx::Error("Cloud files callback crashed", logx::String("os_path", root));
      }
    });
    if (err) {
      logx::Error("Error starting cloud files callback", logx::String("os_path", root),
                  logx::Err(err));
      return false;
    }
    return true;
  }

  std::uint64_t Edits(ino_t ino) {
    std::lock_guard lock(mu);
    auto it = edits.find(ino);
    return it == edits.end() ? 0 : it->second;
  }
};

struct Layer {
  std::mutex mu;
  std::map<std::string, CfSyncRegistration> registered;                 // guarded by mu
  std::unordered_map<std::int64_t, std::shared_ptr<Connection>> byKey;  // guarded by mu
  std::unordered_map<CfRequestKey, std::shared_ptr<Request>> requests;  // guarded by mu
  // Renames waiting for their acknowledgement, by request key.
  std::unordered_map<CfRequestKey, chanx::Chan<NtStatus>> renames;  // guarded by mu
  std::int64_t nextKey = 1;                                         // guarded by mu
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

// The process behind an access, as /proc shows it (empty texts once it is gone).
CfProcessInfo ProcessFromProc(pid_t pid) {
  CfProcessInfo p;
  p.ProcessId = static_cast<std::uint32_t>(pid);
  const std::string dir = "/proc/" + std::to_string(pid);
  std::error_code ec;
  p.ImagePath = std::filesystem::read_symlink(dir + "/exe", ec).string();
  std::string line;
  if (fdx::Fd cmd(::open((dir + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC)); cmd) {
    char buf[4096];
    for (ssize_t n; (n = ::read(cmd.Get(), buf, sizeof buf)) > 0;) {
      line.append(buf, static_cast<std::size_t>(n));
    }
  }
  while (!line.empty() && line.back() == '\0') line.pop_back();
  for (char& ch : line) {
    if (ch == '\0') ch = ' ';
  }
  p.CommandLine = std::move(line);
  return p;
}

std::string PathOf(int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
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

std::vector<std::shared_ptr<Request>> RunningRequests(Connection& c, const struct stat& st);

// Lists the range of r in the file's record as being written by this process, before its first
// byte is written: if the process is killed before the data is recorded, the next run throws
// that data away instead of taking it for a program's edit.
// Not called under r.writeMu: whoever takes data away holds the file's state lock while it ends the
// file's requests, which waits for r.writeMu. Marked noted under that lock, so the record
// of the request's end (which takes it after the end) sees the range listed.
errorx::Error NoteWriting(Request& r) {
  if (r.writingNoted.load()) return {};
  std::lock_guard lock(StateMutexOf(r.dev, r.ino));
  if (r.writingNoted.load()) return {};
  {
    std::lock_guard ended(r.mu);
    if (r.ended) return ErrCloudRequestCanceled.Err();
  }
  auto s = LoadState(r.fd.Get());
  if (!s) return s.error();
  if (!*s) {
    r.writingNoted = true;  // not a placeholder (any more): its data is all local
    return {};
  }
  DiscardCutOffWrites(r.fd.Get(), false, **s, r.path);
  if ((*s)->writing.empty()) (*s)->writingTime = TimeTag(r.mtime);
  (*s)->writer = ThisWriter();
  AddRange((*s)->writing, r.required);
  if (auto err = StoreState(r.fd.Get(), **s)) return err;
  r.writingNoted = true;
  return {};
}

// Records what an ended request delivered; a file now wholly on disk lets accesses through.
// Whatever else the request may have written into its range (a transfer that landed as it
// ended, or data it was told to forget) is freed before the range leaves the record's list of
// ranges being written, so that no data is ever on disk beyond what the record knows of.
// What was delivered is read under the file's state lock: whoever takes data away holds it while
// it makes the file's requests forget what they wrote, and a copy taken before would put that
// data back into the record after it is gone (programs would then read holes as data).
errorx::Error RecordDelivered(const std::shared_ptr<Connection>& c, Request& r) {
  std::lock_guard lock(StateMutexOf(r.dev, r.ino));
  if (r.recorded) return {};
  RangeSet delivered;
  {
    std::lock_guard requestLock(r.mu);
    delivered = r.delivered;
  }
  const bool noted = r.writingNoted.load();
  if (delivered.empty() && !noted) {
    r.recorded = true;
    return {};
  }
  auto s = LoadState(r.fd.Get());
  if (!s) return s.error();
  if (!*s) {
    r.recorded = true;
    return {};
  }
  struct stat st {};
  if (::fstat(r.fd.Get(), &st) != 0) return ErrnoError(errno);
  for (const Range& d : delivered) AddRange((*s)->onDisk, d);
  CoverTail(**s, st.st_size);
  if (noted && (*s)->writer == ThisWriter()) {
    // Other running fetches of the file go on writing their ranges.
    RangeSet others;
    for (const auto& o : RunningRequests(*c, st)) {
      if (o.get() != &r && o->writingNoted.load()) AddRange(others, o->required);
    }
    RangeSet unrecorded;
    for (const Range& m : Missing((*s)->onDisk, r.required)) {
      for (const Range& x : Missing(others, m)) AddRange(unrecorded, x);
    }
    if (auto err = PunchHoles(r.fd.Get(), unrecorded, false)) return err;
    RemoveRange((*s)->writing, r.required);
    for (const Range& o : others) AddRange((*s)->writing, o);
    if ((*s)->writing.empty()) (*s)->writer = 0, (*s)->writingTime = 0;
  }
  if (auto err = StoreState(r.fd.Get(), **s)) return err;
  r.recorded = true;
  if (c->hook && Missing((*s)->onDisk, Range{0, st.st_size}).empty()) c->hook->Ignore(r.fd.Get());
  return {};
}

// Records what the ended request r delivered (once, whoever comes first: the transfer that
// completes it or its driver) and answers the accesses waiting for that record.
void Record(const std::shared_ptr<Connection>& c, Request& r) {
  if (auto err = RecordDelivered(c, r)) {
    logx::Error("Error recording fetched data", logx::String("os_path", r.path),
                logx::String("error", err.Message()));
    std::lock_guard lock(r.mu);
    if (!r.result) r.result = err;
  }
  r.AnswerRecorded();
}

// The steps that follow a request's end, once, on whichever thread comes first: what it
// delivered is recorded, then it is forgotten (whoever finds no running request finds the data),
// then its waiters are told. Takes the file's state lock: never called with it held.
void Finish(const std::shared_ptr<Connection>& c, const std::shared_ptr<Request>& r) {
  if (r->finishing.exchange(true)) return;
  r->limit.Stop();
  Record(c, *r);
  {
    Layer& layer = TheLayer();
    std::lock_guard lock(layer.mu);
    layer.requests.erase(r->key);
  }
  {
    std::lock_guard lock(c->mu);
    c->requests.erase(r->key);
  }
  r->finished.Close();
}

// Finish from a thread that may hold a file's state lock, or must not wait for one (the
// listener): on a thread of the connection, even while it closes. Should no thread start, the
// request's time limit finishes it (see Expire).
void FinishLater(const std::shared_ptr<Connection>& c, const std::shared_ptr<Request>& r) {
  c->Launch([c, r] { Finish(c, r); }, true);
}

// The request's time limit has come: a request still running ends with the time-out (its
// provider hears of it), and it is finished unless that happened already.
void Expire(const std::shared_ptr<Connection>& c, const std::shared_ptr<Request>& r) {
  if (r->End(ErrCloudRequestTimeout.Err())) RaiseCancel(c, r, true);
  Finish(c, r);
}

// What a fetch reads and writes: a descriptor of the file that raises no access events, the
// path the provider is told, and who asked. An event's descriptor is shared as it is (a new
// open of it would go through the watched mount); the layer's own ones are opened anew for
// writing.
struct FileRef {
  int fd = -1;
  bool eventFd = false;
  std::string path;
  CfProcessInfo process;
};

// Raises a new request for range of the file. Whoever ends it finishes it (see Finish); one that
// is still running after 60 s on the fetch clock ends with the time-out.
errorx::Result<std::shared_ptr<Request>> StartRequest(const std::shared_ptr<Connection>& c,
                                                      const FileRef& f,
                                                      const PlaceholderState& state,
                                                      const struct stat& st, Range range) {
  auto req = std::make_shared<Request>();
  req->connection = c->key;
  req->path = f.path;
  req->dev = st.st_dev;
  req->ino = st.st_ino;
  req->required = range;
  req->fileSize = st.st_size;
  req->mtime = st.st_mtim;
  req->editsAtStart = c->Edits(st.st_ino);
  req->programWaits = f.eventFd;
  {
    // The clock runs this on its own thread (or inside a test's Advance): the work goes to a
    // thread of the connection, and is done right there only if none can be had.
    std::weak_ptr<Connection> wc = c;
    std::weak_ptr<Request> wr = req;
    req->limit = FetchClock().AfterFunc(kFetchTimeout, [wc, wr] {
      auto conn = wc.lock();
      auto r = wr.lock();
      if (!conn || !r) return;
      if (!conn->Launch([conn, r] { Expire(conn, r); }, true)) Expire(conn, r);
    });
  }
  if (f.eventFd) {
    req->fd.Reset(::fcntl(f.fd, F_DUPFD_CLOEXEC, 0));
    if (!req->fd) return errorx::Fail(ErrnoError(errno));
  } else {
    auto wfd = Reopen(f.fd, O_WRONLY);
    if (!wfd) return errorx::Fail(wfd.error());
    req->fd = std::move(*wfd);
  }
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
    if (c->closing) return errorx::Fail(ErrCloudProviderNotRunning.Err());
    c->requests.emplace(req->key, req);
  }
  {
    std::lock_guard lock(l.mu);
    l.requests.emplace(req->key, req);
  }

  auto info = std::make_shared<CfCallbackInfo>();
  info->ConnectionKey = c->key;
  info->CallbackContext = c->context;
  info->SyncRootFileId = c->rootIno;
  info->FileId = static_cast<std::int64_t>(st.st_ino);
  info->FileSize = st.st_size;
  info->FileIdentity = state.identity;
  info->NormalizedPath = f.path;
  info->TransferKey = req->transferKey;
  info->CorrelationVector = FreshCorrelationVector();
  info->ProcessInfo = f.process;
  info->RequestKey = req->key;
  auto params = std::make_shared<CfCallbackParametersFetchData>();
  params->RequiredFileOffset = range.begin;
  params->RequiredLength = range.end - range.begin;
  params->OptionalFileOffset = range.begin;
  params->OptionalLength = range.end - range.begin;

  auto handler = c->handlers.FetchData;
  if (!handler || !c->Launch([handler, info, params] { handler(info.get(), params.get()); })) {
    if (req->End(ErrCloudProviderNotRunning.Err())) Finish(c, req);
  }
  return req;
}

// The running requests of one file.
std::vector<std::shared_ptr<Request>> RunningRequests(Connection& c, const struct stat& st) {
  std::vector<std::shared_ptr<Request>> out;
  std::lock_guard lock(c.mu);
  for (const auto& [k, r] : c.requests) {
    if (r->dev == st.st_dev && r->ino == st.st_ino) out.push_back(r);
  }
  return out;
}

// What is on disk of a file: what its record says plus what running requests have written.
RangeSet OnDiskNow(const PlaceholderState& state,
                   const std::vector<std::shared_ptr<Request>>& running) {
  RangeSet have = state.onDisk;
  for (const auto& r : running) {
    std::lock_guard lock(r->mu);
    for (const Range& d : r->delivered) AddRange(have, d);
  }
  return have;
}

// Data that a program wrote while no client watched the root (the client stopped, its mount
// gone) lands where the record still says the provider's data is missing; nothing told the
// layer. The layer itself writes data only through requests, each recorded before it is
// forgotten, and takes data away by freeing whole blocks; so, with no request of the file
// running, a whole block of data inside a missing range (or the file's last block, from a block
// boundary on) is a program's. What the program wrote is the file's data from then on: it is
// recorded as on disk, so that no fetch lands over it, and the file is no longer in sync. Edges
// of recorded ranges that end inside a block are never counted, so the layer's own partial
// hydrations never look like an edit. True when the state changed. Called with the file's state
// lock held.
bool AdoptProgramData(int fd, const struct stat& st, PlaceholderState& state) {
  const std::int64_t block = st.st_blksize > 0 ? st.st_blksize : 4096;
  const RangeSet missing = Missing(state.onDisk, Range{0, st.st_size});
  if (missing.empty()) return false;
  // Seeking moves the descriptor's offset, which may be shared: it is put back.
  const off_t offset = ::lseek(fd, 0, SEEK_CUR);
  RangeSet found;
  for (const Range& m : missing) {
    const std::int64_t begin = (m.begin + block - 1) / block * block;
    const std::int64_t end = m.end == st.st_size ? m.end : m.end / block * block;
    for (std::int64_t at = begin; at < end;) {
      const off_t data = ::lseek(fd, at, SEEK_DATA);
      if (data < 0 || data >= end) break;  // ENXIO: no data from `at` on
      const off_t hole = ::lseek(fd, data, SEEK_HOLE);
      const std::int64_t stop = hole < 0 ? end : std::min<std::int64_t>(hole, end);
      AddRange(found, Range{data, stop});
      at = stop;
    }
  }
  if (offset >= 0) ::lseek(fd, offset, SEEK_SET);
  if (found.empty()) return false;
  for (const Range& r : found) AddRange(state.onDisk, r);
  state.inSync = CfInSyncStateNotInSync;
  return true;
}

// The range to ask the provider for when a program's access misses m. A program that reads on
// from data already on disk reads a file through: the request then takes the rest of the file
// up to the next data on disk, so that the provider streams it in one piece ahead of the
// reader (the whole file is what a full hydration brings anyway). Any other access asks for
// exactly what it misses.
Range ReadAhead(const RangeSet& have, Range m, std::int64_t size) {
  bool readsOn = false;
  for (const Range& h : have) {
    if (h.begin < m.begin && h.end >= m.begin) readsOn = true;
  }
  if (!readsOn) return m;
  std::int64_t end = size;
  for (const Range& h : have) {
    if (h.begin > m.begin) {
      end = std::min(end, h.begin);
      break;
    }
  }
  return Range{m.begin, std::max(m.end, end)};
}

// Brings [want] of a placeholder on disk: joins a running request that covers a missing part
// or raises a new one, until nothing in the range is missing. A program's access (`program`)
// reads ahead when it reads a file through and goes on as soon as its bytes are there, while
// the request may run on; the layer's own hydration returns once the data is recorded.
// Returns early with "canceled by user" when cancel fires; a request that no waiter wants any
// more is withdrawn.
// Loads the record of a placeholder as a fetch starts from it, with st of the file: data that a
// killed run of the layer was writing is dropped, data that a program wrote while nobody watched
// is adopted. Sets *placeholder to false (and loads nothing) when all of the file is local data.
errorx::Error LoadRecordToFetch(const std::shared_ptr<Connection>& c, const FileRef& f,
                                struct stat& st, PlaceholderState& state, bool* placeholder) {
  *placeholder = false;
  if (::fstat(f.fd, &st) != 0) return ErrnoError(errno);
  std::lock_guard lock(StateMutexOf(st));
  auto s = LoadState(f.fd);
  if (!s) return s.error();
  if (!*s) return {};  // no longer a placeholder: all of it is local data
  if (::fstat(f.fd, &st) != 0) return ErrnoError(errno);
  *placeholder = true;
  state = std::move(**s);
  // Data that a killed run of the layer was writing is not the file's: it goes first, so that
  // it is fetched again rather than taken for a program's.
  if (DiscardCutOffWrites(f.fd, !f.eventFd, state, f.path)) {
    if (auto err = StoreState(f.fd, state)) return err;
  }
  // A request registers before its first write and is forgotten only after its data is
  // recorded, which waits for this lock: one that is running before or after the scan may have
  // written during it, and then nothing found is counted.
  PlaceholderState adopted = state;
  if (RunningRequests(*c, st).empty() && AdoptProgramData(f.fd, st, adopted) &&
      RunningRequests(*c, st).empty()) {
    state = std::move(adopted);
    logx::Info("Data written while the root was not watched kept as the file's own",
               logx::String("os_path", f.path));
    if (auto err = StoreState(f.fd, state)) return err;
    if (c->hook && Missing(state.onDisk, Range{0, st.st_size}).empty()) c->hook->Ignore(f.fd);
  }
  return {};
}

errorx::Error EnsureOnDisk(const std::shared_ptr<Connection>& c, const FileRef& f, Range want,
                           const chanx::Chan<chanx::Unit>& cancel, bool program) {
  for (;;) {
    struct stat st {};
    PlaceholderState state;
    bool placeholder = false;
    if (auto err = LoadRecordToFetch(c, f, st, state, &placeholder)) return err;
    if (!placeholder) return {};
    const auto running = RunningRequests(*c, st);
    const RangeSet have = OnDiskNow(state, running);
    const RangeSet missing =
        Missing(have, Range{std::min(want.begin, st.st_size), std::min(want.end, st.st_size)});
    if (missing.empty()) return {};
    const Range m = missing[0];
    std::shared_ptr<Request> req;
    for (const auto& r : running) {
      std::lock_guard lock(r->mu);
      if (!r->ended && r->required.begin <= m.begin && m.begin < r->required.end) req = r;
    }
    if (!req) {
      auto started = StartRequest(c, f, state, st, program ? ReadAhead(have, m, st.st_size) : m);
      if (!started) return started.error();
      req = *started;
    }
    const Range need{m.begin, std::min(m.end, req->required.end)};
    // A program reading inside a request that runs on ahead of it goes on as soon as its bytes
    // are there; whoever waits for the request's end waits until it is recorded.
    const bool stream = program && need.end < req->required.end;
    if (program) req->programWaits = true;
    {
      std::lock_guard lock(req->mu);
      ++req->waiters;
    }
    int fired = 0;
    for (;;) {
      chanx::Chan<chanx::Unit> progress;
      {
        std::lock_guard lock(req->mu);
        if ((stream && Missing(req->delivered, need).empty()) || req->ended) break;
        // Only a streaming reader wakes for each transfer; whoever waits for the end waits for
        // the end (a nil channel never fires).
        if (stream) progress = req->progress;
      }
      fired =
          chanx::Select({chanx::Recv(progress), chanx::Recv(req->finished), chanx::Recv(cancel)});
      if (fired != 0) break;
    }
    bool covered = false;
    bool ended = false;
    bool last = false;
    {
      std::lock_guard lock(req->mu);
      last = --req->waiters == 0 && req->parked.empty();
      covered = Missing(req->delivered, need).empty();
      ended = req->ended;
    }
    if (fired == 2) {
      if (last && req->End(ErrCloudRequestCanceled.Err())) {
        RaiseCancel(c, req);
        Finish(c, req);
      }
      return ErrCloudRequestCanceled.Err();
    }
    if (covered && stream) continue;
    if (ended) {
      // Wait until what arrived is recorded, then report how the request ended.
      if (chanx::Select({chanx::Recv(req->finished), chanx::Recv(cancel)}) == 1) {
        return ErrCloudRequestCanceled.Err();
      }
      if (auto err = req->Result()) return err;
    }
  }
}

// A program with accesses parked on r has exited: its accesses are dropped, and the request is
// withdrawn when nobody else waits for it, instead of bringing data that nobody asked for.
void ReaderGone(const std::shared_ptr<Connection>& c, const std::shared_ptr<Request>& r,
                pid_t pid) {
  std::vector<Request::Parked> dropped;  // denied as they go, outside the lock
  bool unwanted = false;
  {
    std::lock_guard lock(r->mu);
    if (r->ended) return;
    std::erase_if(r->parked, [&](Request::Parked& p) {
      if (p.event->Pid() != pid) return false;
      dropped.push_back(std::move(p));
      return true;
    });
    unwanted = r->parked.empty() && r->waiters == 0;
  }
  if (unwanted && r->End(ErrCloudRequestCanceled.Err())) {
    RaiseCancel(c, r);
    FinishLater(c, r);
  }
}

// Answers an access of want (inside r's range) from r: let through when r has written it,
// parked on r otherwise, to be answered by the transfer that writes its last byte (or by r's
// end). False, with nothing answered, when r has ended without it.
// With untilRecorded the access waits for r's end and the record of what r brought instead,
// and is always answered.
bool ParkOn(const std::shared_ptr<Connection>& c, const std::shared_ptr<AccessEvent>& ev,
            const std::shared_ptr<Request>& r, Range want, bool untilRecorded = false) {
  std::unique_lock lock(r->mu);
  if (untilRecorded && r->ended) {
    if (!r->recordAnswered) {
      r->afterRecord.push_back(Request::Parked{ev, want, true});
      return true;
    }
    const bool ok = !r->result && Missing(r->delivered, want).empty();
    lock.unlock();
    AnswerEnded(*ev, ok);
    return true;
  }
  if (!untilRecorded && Missing(r->delivered, want).empty()) {
    lock.unlock();
    ev->Allow();
    return true;
  }
  if (r->ended) return false;
  r->parked.push_back(Request::Parked{ev, want, untilRecorded});
  r->programWaits = true;
  const bool watch = r->readers.emplace(ev->Pid(), ev).second;
  lock.unlock();
  if (auto o = Observer(); o.Waiting) o.Waiting(ev->Pid());
  if (watch) {
    std::weak_ptr<Connection> wc = c;
    std::weak_ptr<Request> wr = r;
    c->hook->WatchReader(ev, [wc, wr, pid = ev->Pid()] {
      auto conn = wc.lock();
      auto req = wr.lock();
      if (conn && req) ReaderGone(conn, req, pid);
    });
  }
  return true;
}

bool AnswerFromRequests(const std::shared_ptr<Connection>& c,
                        const std::shared_ptr<AccessEvent>& ev, const struct stat& st, Range want) {
  const auto running = RunningRequests(*c, st);
  if (running.empty()) return false;
  if (Missing(OnDiskNow(PlaceholderState{}, running), want).empty()) {
    ev->Allow();
    return true;
  }
  for (const auto& r : running) {
    {
      std::lock_guard lock(r->mu);
      if (r->ended || want.begin < r->required.begin || r->required.end < want.end) continue;
    }
    if (ParkOn(c, ev, r, want)) return true;
  }
  return false;
}

// A program's access that misses one range that no running request brings: the request is
// raised from here and the access parked on it, with no thread that waits for it. When the
// program reads a file through, the request takes the rest of the file and the access goes on
// once the transfer that brings its last byte is done; otherwise the request exists for this
// access alone, which goes on once what it brought is recorded (as a task waiting for it would).
// False, with nothing answered or raised, for an access that misses several ranges or one that a
// running request partly brings; a task then fetches what it misses.
bool StartAndPark(const std::shared_ptr<Connection>& c, const std::shared_ptr<AccessEvent>& ev,
                  const std::string& path) {
  FileRef f{ev->Fd(), true, path, ProcessFromProc(ev->Pid())};
  struct stat st {};
  PlaceholderState state;
  bool placeholder = false;
  if (LoadRecordToFetch(c, f, st, state, &placeholder) || !placeholder) return false;
  const Range a = ev->Accessed();
  const auto running = RunningRequests(*c, st);
  const RangeSet have = OnDiskNow(state, running);
  const RangeSet missing =
      Missing(have, Range{std::min(a.begin, st.st_size), std::min(a.end, st.st_size)});
  if (missing.size() != 1) return false;
  for (const auto& r : running) {
    std::lock_guard lock(r->mu);
    if (!r->ended && r->required.begin < missing.back().end &&
        missing.front().begin < r->required.end) {
      return false;  // partly brought by a running request: the task joins it
    }
  }
  const Range range = ReadAhead(have, missing.front(), st.st_size);
  auto req = StartRequest(c, f, state, st, range);
  if (!req) return false;
  const Range need = missing.front();
  if (ParkOn(c, ev, *req, need, range.end <= need.end)) return true;
  logx::Info("Denied access to data that could not be fetched", logx::String("os_path", path),
             logx::Int("pid", ev->Pid()), logx::String("error", (*req)->Result().Message()));
  ev->Deny(EIO);
  return true;
}

// An access by another program through the hooked root. Answered at once when its range is on
// disk or being written by a running request (the transfer then answers it); otherwise a task
// fetches the missing parts while the program waits.
void OnAccess(const std::shared_ptr<Connection>& c, std::shared_ptr<AccessEvent> ev) {
  struct stat st {};
  if (::fstat(ev->Fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != c->rootDev) {
    ev->Allow();
    return;
  }
  // A program reading a file that is being fetched: the usual case while it is read through.
  if (const Range a = ev->Accessed();
      a.begin < a.end && a.end <= st.st_size && AnswerFromRequests(c, ev, st, a)) {
    return;
  }
  const std::string path = PathOf(ev->Fd());
  if (!Below(path, c->root)) {
    ev->Allow();  // never written: the file is not ours
    return;
  }
  const Range accessed = ev->Accessed();
  {
    std::lock_guard lock(StateMutexOf(st));
    auto s = LoadState(ev->Fd());
    if (!s || !*s) {
      // Ordinary files (and unreadable records, which only the layer can mend) pass.
      if (s) c->hook->Ignore(ev->Fd());
      ev->Allow();
      return;
    }
    PlaceholderState& state = **s;
    if (accessed.end > st.st_size || accessed.begin > st.st_size) {
      // A write or truncation that grows the file: whatever lands past the end is local data.
      const RangeSet before = state.onDisk;
      CoverTail(state, st.st_size);
      if (state.onDisk != before) {
        if (auto err = StoreState(ev->Fd(), state)) {
          logx::Warn("Error recording local data", logx::String("os_path", path),
                     logx::String("error", err.Message()));
        }
      }
    }
    const Range want{std::min(accessed.begin, st.st_size), std::min(accessed.end, st.st_size)};
    if (Missing(state.onDisk, want).empty()) {
      if (Missing(state.onDisk, Range{0, st.st_size}).empty()) c->hook->Ignore(ev->Fd());
      ev->Allow();
      return;
    }
    // A program reading behind a running request waits for nobody.
    if (Missing(OnDiskNow(state, RunningRequests(*c, st)), want).empty()) {
      ev->Allow();
      return;
    }
  }
  if (StartAndPark(c, ev, path)) return;
  c->hook->WatchReader(ev, nullptr);
  const errorx::Error started = c->workers->Go([c, ev, path] {
    if (auto o = Observer(); o.Waiting) o.Waiting(ev->Pid());
    FileRef f{ev->Fd(), true, path, ProcessFromProc(ev->Pid())};
    const Range a = ev->Accessed();
    if (auto err = EnsureOnDisk(c, f, a, ev->Gone(), true)) {
      logx::Info("Denied access to data that could not be fetched", logx::String("os_path", path),
                 logx::Int("pid", ev->Pid()), logx::String("error", err.Message()));
      ev->Deny(EIO);
      return;
    }
    ev->Allow();
  });
  if (started) {
    logx::Error("Denied access: no thread to fetch the data", logx::String("os_path", path),
                logx::String("error", started.Message()));
    ev->Deny(EIO);
  }
}

// A modification by another program: the file is no longer in sync, and its modification
// time is its own from now on.
void OnModify(const std::shared_ptr<Connection>& c, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !Below(PathOf(fd), c->root)) return;
  bool fetching = false;
  {
    std::lock_guard lock(c->mu);
    ++c->edits[st.st_ino];
    for (const auto& [k, r] : c->requests) fetching = fetching || r->ino == st.st_ino;
  }
  // A running transfer may have put the old time back after this write; the edit must show.
  if (fetching) {
    if (auto err = RestoreModificationTime(fd, timespec{0, UTIME_NOW})) {
      logx::Warn("Error setting the time of an edited file", logx::String("os_path", PathOf(fd)),
                 logx::String("error", err.Message()));
    }
  }
  std::lock_guard lock(StateMutexOf(st));
  auto s = LoadState(fd);
  if (!s || !*s || (*s)->inSync == CfInSyncStateNotInSync) return;
  (*s)->inSync = CfInSyncStateNotInSync;
  if (auto err = StoreState(fd, **s)) {
    logx::Warn("Error clearing in-sync state", logx::String("os_path", PathOf(fd)),
               logx::String("error", err.Message()));
  }
}

// Reports a handled modification to the observer, however OnModify returned.
void OnModifyObserved(const std::shared_ptr<Connection>& c, int fd) {
  OnModify(c, fd);
  if (auto o = Observer(); o.Modified) o.Modified(PathOf(fd));
}

std::shared_ptr<Connection> ConnectionByKey(CfConnectionKey key) {
  Layer& l = TheLayer();
  std::lock_guard lock(l.mu);
  auto it = l.byKey.find(key.Internal);
  return it == l.byKey.end() ? nullptr : it->second;
}

}  // namespace

void SetHookObserver(HookObserver o) {
  std::lock_guard lock(gObserverMu);
  gObserver = std::move(o);
}

fdx::Fd RootFdFor(const std::string& absPath, std::string* relative) {
  auto c = ConnectionFor(absPath);
  if (!c || !c->rootFd) return fdx::Fd();
  *relative = absPath.size() > c->root.size() ? absPath.substr(c->root.size() + 1) : "";
  return fdx::Fd(::fcntl(c->rootFd.Get(), F_DUPFD_CLOEXEC, 0));
}

std::int64_t SyncRootFileIdOf(const std::string& path) {
  auto c = ConnectionFor(path);
  return c ? c->rootIno : 0;
}

pid_t GuardianPidFor(CfConnectionKey key) {
  auto c = ConnectionByKey(key);
  return c && c->hook ? c->hook->GuardianPid() : 0;
}

bool OnDemandAvailableFor(const std::string& path) {
  auto c = ConnectionFor(path);
  return !c || c->hook != nullptr;
}

void DataRemoved(int fd, const std::string& path) {
  auto c = ConnectionFor(path);
  if (!c) return;
  if (c->hook) c->hook->Unignore(fd);
  // Running fetches of the file are withdrawn and what they wrote is forgotten: it is about to
  // go, and neither their record nor a reader may count on it.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  for (const auto& r : RunningRequests(*c, st)) {
    {
      std::lock_guard lock(r->mu);
      r->delivered.clear();
    }
    if (r->End(ErrCloudRequestCanceled.Err())) {
      RaiseCancel(c, r);
      FinishLater(c, r);  // the caller holds the file's state lock
    }
  }
}

void DataComplete(int fd, const std::string& path) {
  auto c = ConnectionFor(path);
  if (c && c->hook) c->hook->Ignore(fd);
}

RangeSet ArrivedData(const LinuxHandle& h) {
  auto c = ConnectionFor(h.path);
  if (!c) return {};
  struct stat st {};
  st.st_dev = h.dev;
  st.st_ino = h.ino;
  return OnDiskNow(PlaceholderState{}, RunningRequests(*c, st));
}

errorx::Error HydrateRanges(LinuxHandle& h, Range want) {
  auto c = ConnectionFor(h.path);
  if (!c) return ErrCloudProviderNotRunning.Err();
  FileRef f{h.fd, false, h.path, ProcessFromProc(::getpid())};
  return EnsureOnDisk(c, f, want, chanx::Chan<chanx::Unit>(), false);
}

errorx::Error HydrateUnlinked(int fd, const std::string& path, std::int64_t size) {
  auto c = ConnectionFor(path);
  if (!c) return ErrCloudProviderNotRunning.Err();
  FileRef f{fd, false, path, ProcessFromProc(::getpid())};
  return EnsureOnDisk(c, f, Range{0, size}, chanx::Chan<chanx::Unit>(), false);
}

errorx::Result<NtStatus> RenameThroughLayer(const std::string& from, const std::string& to) {
  auto c = ConnectionFor(from);
  if (!c || !c->handlers.NotifyRename) return errorx::Fail(ErrCloudProviderNotRunning.Err());
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return errorx::Fail(ErrnoError(errno));
  auto info = std::make_shared<CfCallbackInfo>();
  info->ConnectionKey = c->key;
  info->CallbackContext = c->context;
  info->SyncRootFileId = c->rootIno;
  info->FileId = static_cast<std::int64_t>(st.st_ino);
  info->FileSize = static_cast<std::int64_t>(st.st_size);
  info->NormalizedPath = from;
  info->CorrelationVector = FreshCorrelationVector();
  info->ProcessInfo = ProcessFromProc(::getpid());
  auto params = std::make_shared<CfCallbackParametersNotifyRename>();
  params->TargetPath = to;
  params->Flags = CfCallbackRenameFlagSourceInScope |
                  (Below(to, c->root) ? CfCallbackRenameFlagTargetInScope : 0) |
                  (S_ISDIR(st.st_mode) ? CfCallbackRenameFlagIsDirectory : 0);
  auto ack = chanx::Chan<NtStatus>::Make(1);
  Layer& l = TheLayer();
  {
    std::lock_guard lock(l.mu);
    info->RequestKey = l.nextKey++;
    info->TransferKey = l.nextKey++;
    l.renames.emplace(info->RequestKey, ack);
  }
  auto handler = c->handlers.NotifyRename;
  const bool raised = c->Launch([handler, info, params] { handler(info.get(), params.get()); });
  NtStatus status = StatusSuccess;
  int fired = 1;
  if (raised) {
    clockx::Timer timer = FetchClock().NewTimer(kFetchTimeout);
    fired = chanx::Select({chanx::Recv(ack, &status), chanx::Recv(timer.C())});
    timer.Stop();
  }
  {
    std::lock_guard lock(l.mu);
    l.renames.erase(info->RequestKey);
  }
  if (!raised) return errorx::Fail(ErrCloudProviderNotRunning.Err());
  if (fired != 0) return errorx::Fail(ErrCloudRequestTimeout.Err());
  if (status != StatusSuccess) return status;
  if (::rename(from.c_str(), to.c_str()) != 0) return errorx::Fail(ErrnoError(errno));
  return status;
}

void RaiseRenameCompletion(const CfConnectionKey key, const std::string& from,
                           const std::string& to) {
  std::shared_ptr<Connection> c = ConnectionByKey(key);
  if (!c || !c->handlers.NotifyRenameCompletion) return;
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

OnDemandStatus CfOnDemandStatus(CfConnectionKey key) {
  auto c = ConnectionByKey(key);
  if (!c) return OnDemandStatus{false, "not connected"};
  return OnDemandStatus{c->hook != nullptr, c->hookReason};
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
  c->rootDev = st.st_dev;
  c->handlers = callbacks;
  c->context = callbackContext;
  std::tie(c->ctx, c->stop) = contextx::New(clockx::Real());
  c->workers = std::make_unique<Workers>(c->ctx);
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
  }
  // The hook holds a weak reference: a connection being dropped answers nothing new.
  std::weak_ptr<Connection> weak = c;
  HookHandlers hh;
  hh.OnAccess = [weak](std::shared_ptr<AccessEvent> ev) {
    if (auto conn = weak.lock()) OnAccess(conn, std::move(ev));
  };
  hh.OnModify = [weak](int fd) {
    if (auto conn = weak.lock()) OnModifyObserved(conn, fd);
  };
  c->hook = StartOnDemandHook(c->ctx, c->root, std::move(hh), &c->hookReason);
  if (c->hook) {
    c->rootFd.Reset(::fcntl(c->hook->Backing(), F_DUPFD_CLOEXEC, 0));
    logx::Info("On-demand hydration for every program", logx::String("os_path", c->root));
  } else {
    c->rootFd.Reset(::open(c->root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    logx::Warn("On-demand hydration unavailable: files are hydrated when they are created",
               logx::String("os_path", c->root), logx::String("reason", c->hookReason));
  }
  {
    std::lock_guard lock(l.mu);
    l.byKey.emplace(c->key.Internal, c);
  }
  if (callbacks.NotifyRenameCompletion) {
    auto watcher = StartRenameWatcher(c->ctx, c->key, c->root);
    if (!watcher) {
      {
        std::lock_guard lock(l.mu);
        l.byKey.erase(c->key.Internal);
      }
      if (c->hook) c->hook->Stop();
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
  // Open requests are withdrawn: the provider hears of it, the hydrations and programs
  // waiting on them get "canceled by user" (programs: an I/O error).
  std::map<CfRequestKey, std::shared_ptr<Request>> open;
  {
    std::lock_guard lock(c->mu);
    c->closing = true;
    open = c->requests;
  }
  for (auto& [k, r] : open) {
    if (r->End(ErrCloudRequestCanceled.Err())) RaiseCancel(c, r, true);
    Finish(c, r);
  }
  if (c->hook) c->hook->Stop();
  if (c->watcher) c->watcher->Stop();
  c->stop();  // waits for every callback, the listener and the watcher thread
  c->hook.reset();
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
    if (req->End(params.CompletionStatus == StatusCancelled ? ErrCloudRequestCanceled.Err()
                                                            : ErrCloudUnsuccessful.Err())) {
      // Once disconnected, the disconnection finishes every request it found.
      if (auto c = ConnectionByKey(req->connection)) Finish(c, req);
    }
    return {};
  }
  if (params.Buffer == nullptr || params.Offset < 0 || params.Length <= 0 ||
      params.Offset > req->fileSize - params.Length) {
    return errorx::Wrap(kMsg, ErrInvalidArgument.Err());
  }
  const auto* p = static_cast<const char*>(params.Buffer);
  if (req->programWaits.load()) req->boost.Join();
  if (auto err = NoteWriting(*req)) return errorx::Wrap(kMsg, err);
  {
    // Written under the request's write lock, so that nothing lands once the request has ended:
    // a dehydration ends the file's requests before it frees the data, and data found later
    // where the record says it is missing is taken for a program's write. Not under its state
    // lock: readers asking what has arrived would wait behind the provider's writes.
    std::lock_guard writing(req->writeMu);
    {
      std::lock_guard lock(req->mu);
      if (req->ended) return errorx::Wrap(kMsg, ErrCloudRequestCanceled.Err());
    }
    std::int64_t done = 0;
    while (done < params.Length) {
      const ssize_t n =
          ::pwrite(req->fd.Get(), p + done, static_cast<std::size_t>(params.Length - done),
                   params.Offset + done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errorx::Wrap(kMsg, ErrnoError(errno));
      }
      done += n;
    }
  }
  // Data the layer brings in is no edit: the file keeps its time, unless another program
  // changed the file meanwhile.
  if (auto c = ConnectionByKey(req->connection); !c || c->Edits(req->ino) == req->editsAtStart) {
    // The data has arrived either way; a time left at the transfer's moment is only reported.
    if (auto err = RestoreModificationTime(req->fd.Get(), req->mtime)) {
      logx::Warn("Error restoring the time of a fetched file", logx::String("os_path", req->path),
                 logx::String("error", err.Message()));
    }
  }
  bool complete = false;
  chanx::Chan<chanx::Unit> woken;
  std::vector<std::shared_ptr<AccessEvent>> ready;
  {
    std::lock_guard lock(req->mu);
    // Data that lands after the end stays unrecorded: the record never claims more than it
    // knows to be there.
    if (req->ended) return errorx::Wrap(kMsg, ErrCloudRequestCanceled.Err());
    AddRange(req->delivered, Range{params.Offset, params.Offset + params.Length});
    const RangeSet& d = req->delivered;
    complete = d.size() == 1 ? (d[0].begin <= req->required.begin && d[0].end >= req->required.end)
                             : Missing(d, req->required).empty();
    woken = std::exchange(req->progress, chanx::Chan<chanx::Unit>::Make(0));
    std::erase_if(req->parked, [&](const Request::Parked& waiting) {
      if (waiting.untilRecorded || !Missing(d, waiting.need).empty()) return false;
      ready.push_back(waiting.event);
      return true;
    });
  }
  woken.Close();
  // The readers whose bytes have arrived go on at once, while the provider writes on.
  for (const auto& ev : ready) ev->Allow();
  if (complete && req->End({})) {
    // Finished right here, without waking another thread: the accesses that wait for the record
    // go on, and a file now wholly on disk is let through without events from here on.
    if (auto c = ConnectionByKey(req->connection)) Finish(c, req);
  }
  return {};
}

errorx::Error CfExecuteNotifyRename(CfOperationInfo& op,
                                    CfOperationParametersNotifyRename& params) {
  StampNotifyRename(op, params);
  chanx::Chan<NtStatus> ack;
  {
    Layer& l = TheLayer();
    std::lock_guard lock(l.mu);
    auto it = l.renames.find(op.RequestKey);
    if (it != l.renames.end()) ack = it->second;
  }
  // Only renames made through the layer wait for an answer; others are seen afterwards.
  if (!ack || !ack.TrySend(params.CompletionStatus)) {
    return errorx::Wrap("Error CfExecuteNotifyRename %w", ErrCloudInvalidRequest.Err());
  }
  return {};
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
