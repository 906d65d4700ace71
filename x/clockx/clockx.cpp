#include "x/clockx/clockx.h"

#include <thread>

namespace clockx {

// ---- Timer and Ticker -----------------------------------------------------------------------

Timer::Timer(Timer&& other) noexcept
    : clock_(std::exchange(other.clock_, nullptr)),
      id_(std::exchange(other.id_, 0)),
      fire_(std::move(other.fire_)),
      c_(std::move(other.c_)) {}

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Stop();
    clock_ = std::exchange(other.clock_, nullptr);
    id_ = std::exchange(other.id_, 0);
    fire_ = std::move(other.fire_);
    c_ = std::move(other.c_);
  }
  return *this;
}

Timer Clock::NewTimer(Duration d) {
  Timer t;
  t.clock_ = this;
  t.c_ = chanx::Chan<Time>::Make(1);
  t.fire_ = [c = t.c_, this] { c.TrySend(Now()); };
  t.id_ = Schedule(d, t.fire_);
  return t;
}

Timer Clock::NewTimerAt(MonoTime when) {
  Timer t;
  t.clock_ = this;
  t.c_ = chanx::Chan<Time>::Make(1);
  t.fire_ = [c = t.c_, this] { c.TrySend(Now()); };
  t.id_ = ScheduleAt(when, t.fire_);
  return t;
}

Timer Clock::AfterFuncAt(MonoTime when, std::function<void()> fn) {
  Timer t;
  t.clock_ = this;
  t.fire_ = std::move(fn);
  t.id_ = ScheduleAt(when, t.fire_);
  return t;
}

Timer Clock::AfterFunc(Duration d, std::function<void()> fn) {
  Timer t;
  t.clock_ = this;
  t.fire_ = std::move(fn);
  t.id_ = Schedule(d, t.fire_);
  return t;
}

bool Timer::Stop() {
  if (!clock_ || id_ == 0) return false;
  const bool stopped = clock_->Cancel(id_);
  id_ = 0;
  return stopped;
}

bool Timer::Reset(Duration d) {
  if (!clock_) return false;
  const bool wasPending = Stop();
  id_ = clock_->Schedule(d, fire_);
  return wasPending;
}

struct Ticker::State {
  std::mutex mu;
  Clock* clock = nullptr;
  chanx::Chan<Time> c;
  Duration period{};     // guarded by mu
  std::uint64_t id = 0;  // guarded by mu
  bool stopped = false;  // guarded by mu
  // Bumped by each Reset, so a tick already running for the old period arms nothing.
  std::uint64_t generation = 0;  // guarded by mu

  // Arms the next tick, `period` from now. Called with mu held.
  static void ArmLocked(const std::shared_ptr<State>& self) {
    self->id = self->clock->Schedule(
        self->period, [weak = std::weak_ptr<State>(self), generation = self->generation] {
          if (auto s = weak.lock()) Tick(s, generation);
        });
  }

  // Delivers one tick and arms the next one.
  static void Tick(const std::shared_ptr<State>& self, std::uint64_t generation) {
    {
      std::lock_guard lock(self->mu);
      if (self->stopped || self->generation != generation) return;
    }
    self->c.TrySend(self->clock->Now());
    std::lock_guard lock(self->mu);
    if (self->stopped || self->generation != generation) return;
    ArmLocked(self);
  }
};

Ticker Clock::NewTicker(Duration period) {
  Ticker t;
  t.c_ = chanx::Chan<Time>::Make(1);
  t.state_ = std::make_shared<Ticker::State>();
  t.state_->clock = this;
  t.state_->period = period;
  t.state_->c = t.c_;
  std::lock_guard lock(t.state_->mu);
  Ticker::State::ArmLocked(t.state_);
  return t;
}

Ticker& Ticker::operator=(Ticker&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
    c_ = std::move(other.c_);
  }
  return *this;
}

void Ticker::Stop() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (state_->stopped) return;
  state_->stopped = true;
  state_->clock->Cancel(state_->id);
}

void Ticker::Reset(Duration period) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (!state_->stopped) state_->clock->Cancel(state_->id);
  state_->stopped = false;
  state_->period = period;
  ++state_->generation;
  // A tick of the old period still waiting would otherwise arrive before the new period ends.
  c_.TryRecv();
  State::ArmLocked(state_);
}

// ---- Real clock -----------------------------------------------------------------------------

namespace {

class RealClock final : public Clock {
 public:
  RealClock() : thread_([this] { Run(); }) {}
  ~RealClock() override {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  Time Now() const override { return std::chrono::system_clock::now(); }
  MonoTime MonoNow() const override { return std::chrono::steady_clock::now(); }

 protected:
  std::uint64_t Schedule(Duration d, std::function<void()> fn) override {
    return ScheduleAt(MonoNow() + d, std::move(fn));
  }

  std::uint64_t ScheduleAt(MonoTime when, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    const std::uint64_t id = nextId_++;
    const auto [at, added] = due_.emplace(Entry{when, id}, std::move(fn));
    byId_.emplace(id, when);
    // The clock's thread sleeps until the earliest entry: only a new earliest one must wake it.
    // Waking it for every timer armed (each refresh, each queue item) costs a switch for
    // nothing.
    if (at == due_.begin()) wake_.notify_all();
    return id;
  }

  bool Cancel(std::uint64_t id) override {
    std::lock_guard lock(mu_);
    auto it = byId_.find(id);
    if (it == byId_.end()) return false;
    due_.erase(Entry{it->second, id});
    byId_.erase(it);
    return true;
  }

 private:
  struct Entry {
    MonoTime when;
    std::uint64_t id;
    bool operator<(const Entry& o) const { return when != o.when ? when < o.when : id < o.id; }
  };

  void Run() {
    std::unique_lock lock(mu_);
    while (!quit_) {
      if (due_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      if (first->first.when > MonoNow()) {
        // A copy: Cancel may erase the entry while this thread waits, and wait_until reads the
        // time again after waking.
        const auto when = first->first.when;
        wake_.wait_until(lock, when);
        continue;
      }
      auto fn = std::move(first->second);
      byId_.erase(first->first.id);
      due_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  bool quit_ = false;                           // guarded by mu_
  std::uint64_t nextId_ = 1;                    // guarded by mu_
  std::map<Entry, std::function<void()>> due_;  // guarded by mu_
  std::map<std::uint64_t, MonoTime> byId_;      // guarded by mu_
  std::thread thread_;
};

}  // namespace

Clock& Real() {
  static RealClock clock;
  return clock;
}

// ---- Manual clock ---------------------------------------------------------------------------

// The monotonic reading starts far from 0 so that a reading minus a delay never underflows.
ManualClock::ManualClock(Time start)
    : mono_(MonoTime(std::chrono::hours(24 * 365))),
      wallOffset_(start.time_since_epoch() - mono_.time_since_epoch()) {}
ManualClock::~ManualClock() = default;

Time ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return Time(std::chrono::duration_cast<Time::duration>(mono_.time_since_epoch() + wallOffset_));
}

MonoTime ManualClock::MonoNow() const {
  std::lock_guard lock(mu_);
  return mono_;
}

std::uint64_t ManualClock::Schedule(Duration d, std::function<void()> fn) {
  std::unique_lock lock(mu_);
  return ScheduleLocked(lock, mono_ + d, std::move(fn));
}

std::uint64_t ManualClock::ScheduleAt(MonoTime when, std::function<void()> fn) {
  std::unique_lock lock(mu_);
  return ScheduleLocked(lock, when, std::move(fn));
}

std::uint64_t ManualClock::ScheduleLocked(std::unique_lock<std::mutex>& lock, MonoTime when,
                                          std::function<void()> fn) {
  const std::uint64_t id = nextId_++;
  if (when <= mono_) {
    // Already due: run it now rather than at the next Advance, which may never come.
    lock.unlock();
    fn();
    return id;
  }
  due_.emplace(Entry{when, id}, std::move(fn));
  byId_.emplace(id, when);
  changed_.notify_all();
  return id;
}

bool ManualClock::Cancel(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = byId_.find(id);
  if (it == byId_.end()) return false;
  due_.erase(Entry{it->second, id});
  byId_.erase(it);
  changed_.notify_all();
  return true;
}

void ManualClock::Advance(Duration d) {
  std::unique_lock lock(mu_);
  const MonoTime target = mono_ + d;
  while (!due_.empty() && due_.begin()->first.when <= target) {
    auto first = due_.begin();
    mono_ = std::max(mono_, first->first.when);
    auto fn = std::move(first->second);
    byId_.erase(first->first.id);
    due_.erase(first);
    changed_.notify_all();
    lock.unlock();
    fn();
    lock.lock();
  }
  mono_ = std::max(mono_, target);
}

void ManualClock::StepWall(Duration d) {
  std::lock_guard lock(mu_);
  wallOffset_ += d;
}

std::size_t ManualClock::Pending() const {
  std::lock_guard lock(mu_);
  return due_.size();
}

void ManualClock::WaitForPending(std::size_t n) const {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return due_.size() >= n; });
}

}  // namespace clockx
