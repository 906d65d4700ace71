#include "app/internal/controller/user/decision_storage/decision_storage.h"

#include <atomic>
#include <chrono>
#include <iostream>
#include <string_view>
#include <utility>

#include "app/internal/controller/user/decision_storage/tree.h"
#include "x/logx/logx.h"

namespace decision_storage {

const errorx::Error ErrNoNextDecision = errorx::Sentinel("No next decision");
const errorx::Error ErrInvalidPath = errorx::Sentinel("invalid decision path");

void Handle::DebugPrintTree() const {
  DebugPrintTree(std::cout);
}

namespace {

using namespace std::chrono_literals;

// A path names a node below the root when it starts with "/" and every segment is non-empty.
bool namesNodeBelowRoot(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  return path.find("//") == std::string_view::npos;
}

class handle final : public Handle {
 public:
  explicit handle(std::string authId) : tree_(std::move(authId)) {}

  errorx::Error Add(const contextx::Sync& ctx, const treesync::Decision& d) override {
    if (!namesNodeBelowRoot(d.RelativePath)) {
      return errorx::WrapAs(ErrInvalidPath, errorx::New("\"" + d.RelativePath + "\""));
    }
    {
      lockGuard guard(*this, ctx);
      if (!guard.held()) return ctx.Err();
      if (tree_.add(d)) length_->fetch_add(1, std::memory_order_relaxed);
    }
    signal();
    return {};
  }

  using Handle::DebugPrintTree;
  void DebugPrintTree(std::ostream& out) const override { tree_.print(out); }

  errorx::Error Failed(const contextx::Sync& ctx, const treesync::Decision& d) override {
    return complete(ctx, [&] { return tree_.failed(d); });
  }

  errorx::Result<treesync::Decision> GetNext(const contextx::Sync& ctx) override {
    lockGuard guard(*this, ctx);
    if (!guard.held()) return errorx::Fail(ctx.Err());
    const treesync::Decision* d = tree_.next();
    if (!d) return errorx::Fail(ErrNoNextDecision);
    // The consumer comes back at once for the next one.
    signal();
    return *d;
  }

  std::int64_t Length() const override { return length_->load(std::memory_order_relaxed); }

  const chanx::Chan<chanx::Unit>& NewItem() const override { return newItem_; }

  errorx::Error Succeed(const contextx::Sync& ctx, const treesync::Decision& d) override {
    return complete(ctx, [&] { return tree_.succeed(d); });
  }

  std::vector<errorx::Error> SucceedEach(const contextx::Sync& ctx,
                                         std::span<const treesync::Decision> ds) override {
    {
      lockGuard guard(*this, ctx);
      if (!guard.held()) return std::vector<errorx::Error>(ds.size(), ctx.Err());
      std::int64_t removed = 0;
      for (const treesync::Decision& d : ds) removed += tree_.succeed(d).removed;
      if (removed) length_->fetch_sub(removed, std::memory_order_relaxed);
    }
    signal();
    return std::vector<errorx::Error>(ds.size());
  }

  const std::shared_ptr<std::atomic<std::int64_t>>& length() const { return length_; }

 private:
  // The tree's lock is a one-slot channel, so that waiting for it can give way to the end of
  // the caller's context. An ended context wins over a free lock.
  class lockGuard {
   public:
    lockGuard(handle& h, const contextx::Sync& ctx) : h_(h) {
      chanx::Unit token;
      held_ = chanx::Select({chanx::Recv(ctx.Done()), chanx::Send(h_.lck_, &token)}) == 1;
    }
    ~lockGuard() {
      if (held_) (void)h_.lck_.TryRecv();
    }
    lockGuard(const lockGuard&) = delete;
    lockGuard& operator=(const lockGuard&) = delete;
    bool held() const { return held_; }

   private:
    handle& h_;
    bool held_ = false;
  };

  template <class F>
  errorx::Error complete(const contextx::Sync& ctx, F f) {
    {
      lockGuard guard(*this, ctx);
      if (!guard.held()) return ctx.Err();
      const detail::completion c = f();
      if (c.removed) length_->fetch_sub(c.removed, std::memory_order_relaxed);
    }
    // The children of a cleared node, or a released replacement, may be handed out now.
    signal();
    return {};
  }

  void signal() { (void)newItem_.TrySend(chanx::Unit{}); }

  chanx::Chan<chanx::Unit> lck_ = chanx::Chan<chanx::Unit>::Make(1);
  chanx::Chan<chanx::Unit> newItem_ = chanx::Chan<chanx::Unit>::Make(1);
  detail::tree tree_;  // guarded by lck_
  // Shared with the length reporter, which may outlive the handle until its context ends.
  std::shared_ptr<std::atomic<std::int64_t>> length_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
};

errorx::Error startLengthReporter(const contextx::Sync& ctx,
                                  std::shared_ptr<std::atomic<std::int64_t>> length,
                                  LengthCallback callback) {
  return contextx::Go(ctx, [ctx, length = std::move(length), callback = std::move(callback)] {
    clockx::Ticker ticker = ctx.Clock().NewTicker(1s);
    for (;;) {
      if (chanx::Select({chanx::Recv(ctx.Done()), chanx::Recv(ticker.C())}) == 0) return;
      callback(length->load(std::memory_order_relaxed));
    }
  });
}

}  // namespace

std::shared_ptr<Handle> New(const contextx::Sync& ctx, std::string authId,
                            LengthCallback lengthCallback) {
  auto h = std::make_shared<handle>(std::move(authId));
  if (lengthCallback) {
    // The tree works without its length reports; a reporter that cannot start is only logged.
    if (auto err = startLengthReporter(ctx, h->length(), std::move(lengthCallback))) {
      logx::Error("Error starting the decision tree length reporter", logx::Err(err));
    }
  }
  return h;
}

}  // namespace decision_storage
