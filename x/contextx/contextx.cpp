#include "x/contextx/contextx.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "x/contextx/thread_start.h"

namespace contextx {

const errorx::Error ErrCanceled = errorx::Sentinel("context canceled");
const errorx::Error ErrDeadlineExceeded = errorx::Sentinel("context deadline exceeded");

namespace detail {

struct Node : std::enable_shared_from_this<Node> {
  clockx::Clock* clock = nullptr;
  std::shared_ptr<Node> parent;  // counts this node as one task until `released`
  std::optional<clockx::MonoTime> deadline;
  chanx::Chan<chanx::Unit> done = chanx::Chan<chanx::Unit>::Make(0);

  std::mutex mu;
  errorx::Error err;                                        // guarded by mu; set once
  std::unordered_map<Node*, std::weak_ptr<Node>> children;  // guarded by mu
  clockx::Timer deadlineTimer;                              // guarded by mu

  std::mutex wgMu;
  std::condition_variable wgZero;
  long count = 0;         // guarded by wgMu
  bool released = false;  // guarded by wgMu: the parent's count no longer holds this node

  // The last handle to this node is gone, so no task can still be registered on it and nobody
  // can stop it any more: give its count back to the parent now, or the parent's stop would
  // wait for it for ever.
  ~Node() {
    if (!parent) return;
    {
      std::lock_guard lock(parent->mu);
      parent->children.erase(this);
    }
    bool wasCounted;
    {
      std::lock_guard lock(wgMu);
      wasCounted = !released;
      released = true;
    }
    if (wasCounted) parent->Add(-1);
  }

  bool Ended() {
    std::lock_guard lock(mu);
    return static_cast<bool>(err);
  }

  // Ends this node and its descendants with `cause`. The first cause wins.
  void Cancel(const errorx::Error& cause, bool detachFromParent) {
    std::vector<std::shared_ptr<Node>> kids;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = cause;
      for (auto& [raw, weak] : children) {
        if (auto kid = weak.lock()) kids.push_back(std::move(kid));
      }
      children.clear();
      deadlineTimer.Stop();
    }
    done.Close();
    for (auto& kid : kids) kid->Cancel(cause, false);
    if (detachFromParent && parent) {
      std::lock_guard lock(parent->mu);
      parent->children.erase(this);
    }
    MaybeRelease();
  }

  // Once ended with no tasks left, stop counting as a task of the parent.
  void MaybeRelease() {
    if (!parent || !Ended()) return;
    {
      std::lock_guard lock(wgMu);
      if (released || count != 0) return;
      released = true;
    }
    parent->Add(-1);
  }

  void Add(long n) {
    bool zero;
    {
      std::lock_guard lock(wgMu);
      count += n;
      if (count < 0) {
        std::fprintf(stderr, "contextx: task count below zero (WgDone without WgAdd)\n");
        std::abort();
      }
      zero = count == 0;
      if (zero) wgZero.notify_all();
    }
    if (zero) MaybeRelease();
  }

  void Wait() {
    std::unique_lock lock(wgMu);
    wgZero.wait(lock, [&] { return count == 0; });
  }

  // A new child, counted as one task of this node.
  std::shared_ptr<Node> NewChild(std::optional<clockx::MonoTime> childDeadline) {
    auto child = std::make_shared<Node>();
    child->clock = clock;
    child->parent = shared_from_this();
    child->deadline = deadline;
    if (childDeadline && (!deadline || *childDeadline < *deadline)) child->deadline = childDeadline;
    Add(1);

    errorx::Error parentErr;
    {
      std::lock_guard lock(mu);
      parentErr = err;
      if (!parentErr) children.emplace(child.get(), child);
    }
    if (parentErr) {
      child->Cancel(parentErr, false);
      return child;
    }
    if (childDeadline && child->deadline == childDeadline) {
      if (*childDeadline <= clock->MonoNow()) {
        child->Cancel(ErrDeadlineExceeded, true);
        return child;
      }
      // Set up outside the child's lock: a clock may run the callback at once.
      clockx::Timer timer = clock->AfterFuncAt(*childDeadline, [weak = std::weak_ptr<Node>(child)] {
        if (auto n = weak.lock()) n->Cancel(ErrDeadlineExceeded, true);
      });
      std::lock_guard lock(child->mu);
      if (!child->err) child->deadlineTimer = std::move(timer);
    }
    return child;
  }
};

namespace {

void StartDetached(std::function<void()> fn) {
  std::thread(std::move(fn)).detach();
}

std::atomic<ThreadStarter> threadStarter{&StartDetached};

}  // namespace

ThreadStarter SetThreadStarter(ThreadStarter starter) {
  return threadStarter.exchange(starter ? starter : &StartDetached);
}

void StartThread(std::function<void()> fn) {
  threadStarter.load()(std::move(fn));
}

}  // namespace detail

namespace {

StopFunc MakeStop(const std::shared_ptr<detail::Node>& node) {
  return [node] {
    node->Cancel(ErrCanceled, true);
    node->Wait();
  };
}

}  // namespace

const chanx::Chan<chanx::Unit>& Sync::Done() const {
  return node_->done;
}

errorx::Error Sync::Err() const {
  std::lock_guard lock(node_->mu);
  return node_->err;
}

std::optional<clockx::MonoTime> Sync::Deadline() const {
  return node_->deadline;
}

const void* Sync::Value(std::string_view) const {
  return nullptr;
}

void Sync::WgAdd(int n) const {
  node_->Add(n);
}
void Sync::WgDone() const {
  node_->Add(-1);
}
void Sync::WgWait() const {
  node_->Wait();
}

std::pair<Sync, StopFunc> Sync::WithCancel() const {
  auto child = node_->NewChild(std::nullopt);
  return {Sync(child), MakeStop(child)};
}

std::pair<Sync, StopFunc> Sync::WithDeadline(clockx::MonoTime deadline) const {
  auto child = node_->NewChild(deadline);
  return {Sync(child), MakeStop(child)};
}

std::pair<Sync, StopFunc> Sync::WithTimeout(clockx::Duration timeout) const {
  return WithDeadline(node_->clock->MonoNow() + timeout);
}

clockx::Clock& Sync::Clock() const {
  return *node_->clock;
}

std::pair<Sync, StopFunc> New(clockx::Clock& clock) {
  auto root = std::make_shared<detail::Node>();
  root->clock = &clock;
  return {Sync(root), MakeStop(root)};
}

errorx::Error Go(const Sync& ctx, std::function<void()> fn) {
  // Counted before the thread exists, so a stop that begins meanwhile still waits for it.
  ctx.WgAdd(1);
  try {
    detail::StartThread([ctx, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;
      ctx.WgDone();
    });
  } catch (const std::exception& e) {
    ctx.WgDone();
    return errorx::New(std::string("error starting a thread: ") + e.what());
  }
  return {};
}

errorx::Error SleepFor(const Sync& ctx, clockx::Duration d) {
  return WaitUntil(ctx, ctx.Clock().MonoNow() + d);
}

errorx::Error WaitUntil(const Sync& ctx, clockx::MonoTime when) {
  clockx::Timer timer = ctx.Clock().NewTimerAt(when);
  const int fired = chanx::Select({chanx::Recv(ctx.Done()), chanx::Recv(timer.C())});
  return fired == 0 ? ctx.Err() : errorx::Error{};
}

std::string FaultText(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace contextx
