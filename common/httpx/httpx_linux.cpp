#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "common/config/config.h"
#include "common/httpx/httpx.h"
#include "common/httpx/internal.h"
#include "x/chanx/chanx.h"

namespace httpx {

namespace {

using internal::EqualsNoCase;
using internal::Trim;
using SteadyClock = std::chrono::steady_clock;

constexpr long kRecvBufferSize = 256 * 1024;
constexpr long kSendBufferSize = 512 * 1024;
// Bytes received ahead of the reader before the transfer is paused.
constexpr std::size_t kMaxPending = 1024 * 1024;
// How many idle connections (one per pooled handle) a client keeps.
constexpr std::size_t kMaxIdleSlots = 32;

// One multi handle with one easy handle, used by one transfer at a time. The multi handle owns
// the connection cache, so a slot taken from the pool brings its open connection along.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

// State shared by a client and every transfer it started; outlives the client while a response
// body is still open.
struct Core {
  Options options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

  std::mutex poolMu;
  std::vector<std::unique_ptr<Slot>> idle;  // guarded by poolMu

  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> newConnections{0};

  ~Core() {
    idle.clear();
    if (share) curl_share_cleanup(share);
  }

  std::unique_ptr<Slot> Take() {
    {
      std::lock_guard lock(poolMu);
      if (!idle.empty()) {
        auto slot = std::move(idle.back());
        idle.pop_back();
        return slot;
      }
    }
    auto slot = std::make_unique<Slot>();
    slot->multi = curl_multi_init();
    slot->easy = curl_easy_init();
    if (!slot->multi || !slot->easy) return nullptr;
    return slot;
  }

  void Give(std::unique_ptr<Slot> slot) {
    std::lock_guard lock(poolMu);
    if (idle.size() < kMaxIdleSlots) idle.push_back(std::move(slot));
  }
};

void ShareLock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Core*>(user)->shareLocks[static_cast<std::size_t>(data)].lock();
}
void ShareUnlock(CURL*, curl_lock_data data, void* user) {
  static_cast<Core*>(user)->shareLocks[static_cast<std::size_t>(data)].unlock();
}

// One request from its start to the end (or close) of its response body. Driven entirely by
// the calling thread; a watcher thread only wakes the driver when the context ends.
class Transfer : public ResponseBody {
 public:
  Transfer(std::shared_ptr<Core> core, std::unique_ptr<Slot> slot, contextx::Sync ctx)
      : core_(std::move(core)), slot_(std::move(slot)), ctx_(std::move(ctx)) {}
  ~Transfer() override { Close(); }

  errorx::Result<void> Start(Request& req);
  errorx::Result<void> WaitHeaders();
  errorx::Result<std::size_t> Read(std::span<std::byte> out) override;
  void Close() override;

  int status() const { return status_; }
  Headers TakeHeaders() { return std::move(headers_); }

 private:
  static std::size_t OnWrite(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t OnRead(char* data, std::size_t size, std::size_t n, void* self);
  static int OnSeek(void* self, curl_off_t offset, int origin);
  static int OnConnected(void* self, char* conn_primary_ip, char* conn_local_ip,
                         int conn_primary_port, int conn_local_port);

  // Lets curl make progress, then waits for the socket or a wake-up when nothing is ready.
  // Fails once no byte has moved for the stall timeout after the connection was established
  // (the connection attempt itself, TLS handshake included, is bounded by the connect timeout).
  errorx::Result<void> Step(bool wait);
  errorx::Error TransferError() const;
  // Whether ctx ended. Asked of the context itself, not only of the watcher's flag, so that no
  // byte is handed out once the caller's cancel has returned.
  bool Cancelled() {
    if (cancelled_.load()) return true;
    if (!ctx_.Err()) return false;
    cancelled_.store(true);
    return true;
  }
  // A byte was received or handed to curl for sending.
  void NoteActivity() { lastActivity_ = SteadyClock::now(); }
  // The caller starts waiting: the time it spent away from the transfer is not a stall.
  void StartWaiting() { lastActivity_ = std::max(lastActivity_, SteadyClock::now()); }

  std::shared_ptr<Core> core_;
  std::unique_ptr<Slot> slot_;
  contextx::Sync ctx_;
  curl_slist* headerList_ = nullptr;
  std::shared_ptr<Body> body_;
  std::array<char, CURL_ERROR_SIZE> errbuf_{};

  // Response state, touched by the driving thread only (curl calls back on it).
  int status_ = 0;
  Headers headers_;
  bool headersDone_ = false;
  bool added_ = false;
  bool done_ = false;
  bool closed_ = false;
  bool paused_ = false;
  bool connected_ = false;  // the connection is established and the request is about to go
  CURLcode result_ = CURLE_OK;
  errorx::Error bodyErr_;
  std::string pending_;  // received, not yet read
  std::size_t pendingPos_ = 0;
  std::span<std::byte> target_;  // the reader's buffer while a Read waits
  std::size_t targetFilled_ = 0;
  SteadyClock::time_point lastActivity_{};
  errorx::Error stalled_;  // set once the stall timeout ended the transfer

  // Set by the watcher when ctx ends.
  std::atomic<bool> cancelled_{false};
  chanx::Chan<chanx::Unit> stopWatcher_;
  std::thread watcher_;
};

errorx::Result<void> Transfer::Start(Request& req) {
  CURL* e = slot_->easy;
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_SHARE, core_->share);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_.data());
  // Peer and host-name verification are always on.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!core_->options.caFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, core_->options.caFile.c_str());
  }
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(
      e, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::max<std::int64_t>(core_->options.connectTimeout.count(), 1)));
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kRecvBufferSize);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kSendBufferSize);
  curl_easy_setopt(e, CURLOPT_USERAGENT, commonconfig::UserAgent().c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::OnConnected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);

  for (const auto& [name, value] : req.headers) {
    // The program's own User-Agent replaces any other.
    if (EqualsNoCase(name, "User-Agent")) continue;
    if (name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      return errorx::Fail(errorx::New("invalid header " + name));
    }
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headerList_ = curl_slist_append(headerList_, line.c_str());
  }
  if (req.body) {
    body_ = req.body;
    // The body is sent at once instead of waiting for an interim 100 answer.
    headerList_ = curl_slist_append(headerList_, "Expect:");
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    if (req.method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    auto length = body_->Length();
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE,
                     length ? static_cast<curl_off_t>(*length) : curl_off_t{-1});
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::OnSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
  } else if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList_);

  if (curl_multi_add_handle(slot_->multi, e) != CURLM_OK) {
    return errorx::Fail(errorx::New("error starting request"));
  }
  added_ = true;
  core_->requests.fetch_add(1, std::memory_order_relaxed);

  stopWatcher_ = chanx::Chan<chanx::Unit>::Make(0);
  watcher_ = std::thread([this, done = ctx_.Done(), stop = stopWatcher_, multi = slot_->multi] {
    if (chanx::Select({chanx::Recv(done), chanx::Recv(stop)}) == 0) {
      cancelled_.store(true);
      curl_multi_wakeup(multi);
    }
  });
  return {};
}

errorx::Error Transfer::TransferError() const {
  if (cancelled_.load()) {
    auto err = ctx_.Err();
    return err ? err : contextx::ErrCanceled;
  }
  if (stalled_) return stalled_;
  if (bodyErr_) return bodyErr_;
  std::string text = curl_easy_strerror(result_);
  if (errbuf_[0] != '\0') text += std::string(" (") + errbuf_.data() + ")";
  // curl's only timer here is the connect timeout.
  if (result_ == CURLE_OPERATION_TIMEDOUT) return errorx::WrapAs(ErrTimeout, errorx::New(text));
  return errorx::New(text);
}

errorx::Result<void> Transfer::Step(bool wait) {
  if (Cancelled() || stalled_) return errorx::Fail(TransferError());
  int running = 0;
  if (curl_multi_perform(slot_->multi, &running) != CURLM_OK) {
    return errorx::Fail(errorx::New("error driving request"));
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(slot_->multi, &queued)) {
    if (msg->msg == CURLMSG_DONE) {
      done_ = true;
      result_ = msg->data.result;
      long connects = 0;
      curl_easy_getinfo(slot_->easy, CURLINFO_NUM_CONNECTS, &connects);
      core_->newConnections.fetch_add(static_cast<std::uint64_t>(connects));
    }
  }
  if (Cancelled()) return errorx::Fail(TransferError());
  if (done_) return {};
  const auto stallTimeout = core_->options.stallTimeout;
  const auto idle = SteadyClock::now() - lastActivity_;
  if (connected_ && idle >= stallTimeout) {
    stalled_ =
        errorx::WrapAs(ErrTimeout, errorx::New("no byte received or sent for " +
                                               std::to_string(stallTimeout.count()) + " ms"));
    return errorx::Fail(stalled_);
  }
  if (wait) {
    // Returns on socket activity, curl's own timers, curl_multi_wakeup from the watcher, or
    // when the stall timeout would end.
    auto left = connected_ ? std::chrono::ceil<std::chrono::milliseconds>(stallTimeout - idle)
                           : std::chrono::milliseconds(1000);
    int timeoutMs = static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, 1000));
    curl_multi_poll(slot_->multi, nullptr, 0, timeoutMs, nullptr);
  }
  return {};
}

errorx::Result<void> Transfer::WaitHeaders() {
  StartWaiting();
  while (!headersDone_ && !done_) {
    ERRORX_TRY(Step(false));
    if (headersDone_ || done_) break;
    ERRORX_TRY(Step(true));
  }
  // With the headers in, a failure of the body is reported by the reads of the body.
  if (headersDone_) return {};
  if (done_ && result_ != CURLE_OK) return errorx::Fail(TransferError());
  return errorx::Fail(errorx::New("connection closed before a response"));
}

errorx::Result<std::size_t> Transfer::Read(std::span<std::byte> out) {
  if (closed_ || out.empty()) return 0;
  if (Cancelled()) return errorx::Fail(TransferError());
  if (pendingPos_ < pending_.size()) {
    std::size_t n = std::min(out.size(), pending_.size() - pendingPos_);
    std::memcpy(out.data(), pending_.data() + pendingPos_, n);
    pendingPos_ += n;
    if (pendingPos_ == pending_.size()) {
      pending_.clear();
      pendingPos_ = 0;
      if (paused_) {
        paused_ = false;
        curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
      }
    }
    return n;
  }
  target_ = out;
  targetFilled_ = 0;
  StartWaiting();
  errorx::Result<void> step;
  // Fill as much of the caller's buffer as is ready without waiting; wait only while it is empty.
  while (!done_) {
    std::size_t before = targetFilled_;
    step = Step(false);
    if (!step || done_ || targetFilled_ == target_.size()) break;
    if (targetFilled_ > before) continue;
    if (targetFilled_ > 0) break;
    step = Step(true);
    if (!step) break;
  }
  target_ = {};
  std::size_t filled = std::exchange(targetFilled_, 0);
  if (filled > 0) return filled;
  if (!step) return errorx::Fail(step.error());
  if (pendingPos_ < pending_.size()) return Read(out);
  if (result_ != CURLE_OK) return errorx::Fail(TransferError());
  return 0;
}

void Transfer::Close() {
  if (closed_) return;
  closed_ = true;
  if (watcher_.joinable()) {
    stopWatcher_.Close();
    watcher_.join();
  }
  if (added_) curl_multi_remove_handle(slot_->multi, slot_->easy);
  // Nothing may point at this transfer once the handle goes back to the pool.
  curl_easy_reset(slot_->easy);
  if (headerList_) curl_slist_free_all(headerList_);
  headerList_ = nullptr;
  pending_.clear();
  pending_.shrink_to_fit();
  core_->Give(std::move(slot_));
}

std::size_t Transfer::OnWrite(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::size_t total = size * n;
  if (total > 0) t->NoteActivity();
  std::size_t unread = t->pending_.size() - t->pendingPos_;
  // Outside a waiting Read there is no target: everything goes to pending.
  std::size_t room =
      t->target_.size() > t->targetFilled_ ? t->target_.size() - t->targetFilled_ : 0;
  if (room == 0 && unread >= kMaxPending) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  std::size_t direct = std::min(room, total);
  if (direct > 0) {
    std::memcpy(t->target_.data() + t->targetFilled_, data, direct);
    t->targetFilled_ += direct;
  }
  if (direct < total) {
    if (t->pendingPos_ > 0 && t->pendingPos_ == t->pending_.size()) {
      t->pending_.clear();
      t->pendingPos_ = 0;
    }
    t->pending_.append(data + direct, total - direct);
  }
  return total;
}

std::size_t Transfer::OnHeader(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  t->NoteActivity();
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer's headers are dropped.
    t->headers_.clear();
    t->status_ = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (std::size_t i = sp + 1;
           i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        code = code * 10 + (line[i] - '0');
      }
      t->status_ = code;
    }
  } else if (Trim(line).empty()) {
    if (t->status_ >= 200) t->headersDone_ = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->headers_.emplace_back(std::string(Trim(line.substr(0, colon))),
                             std::string(Trim(line.substr(colon + 1))));
  }
  return size * n;
}

std::size_t Transfer::OnRead(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  if (t->cancelled_.load()) return CURL_READFUNC_ABORT;
  auto got = t->body_->Read(std::span<std::byte>(reinterpret_cast<std::byte*>(data), size * n));
  if (!got) {
    t->bodyErr_ = got.error();
    return CURL_READFUNC_ABORT;
  }
  if (*got > 0) t->NoteActivity();
  return *got;
}

int Transfer::OnSeek(void* self, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(self);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  auto r = t->body_->Rewind();
  if (!r) {
    t->bodyErr_ = r.error();
    return CURL_SEEKFUNC_FAIL;
  }
  return CURL_SEEKFUNC_OK;
}

int Transfer::OnConnected(void* self, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(self);
  // The stall bound runs from here: a slow handshake is the connect timeout's business.
  t->connected_ = true;
  t->NoteActivity();
  return CURL_PREREQFUNC_OK;
}

class ClientImpl : public Client {
 public:
  explicit ClientImpl(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  errorx::Result<Response> Do(const contextx::Sync& ctx, Request req) override {
    if (auto err = ctx.Err()) return errorx::Fail(err);
    auto slot = core_->Take();
    if (!slot) return errorx::Fail(errorx::New("error creating request handle"));
    auto transfer = std::make_unique<Transfer>(core_, std::move(slot), ctx);
    ERRORX_TRY(transfer->Start(req));
    ERRORX_TRY(transfer->WaitHeaders());
    Response resp;
    resp.status = transfer->status();
    resp.headers = transfer->TakeHeaders();
    resp.body = std::move(transfer);
    return resp;
  }

  Stats GetStats() const override {
    return Stats{core_->requests.load(), core_->newConnections.load()};
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

std::shared_ptr<Client> NewClient(Options options) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto core = std::make_shared<Core>();
  core->options = std::move(options);
  core->share = curl_share_init();
  curl_share_setopt(core->share, CURLSHOPT_LOCKFUNC, &ShareLock);
  curl_share_setopt(core->share, CURLSHOPT_UNLOCKFUNC, &ShareUnlock);
  curl_share_setopt(core->share, CURLSHOPT_USERDATA, core.get());
  curl_share_setopt(core->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(core->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  return std::make_shared<ClientImpl>(std::move(core));
}

}  // namespace httpx
