#include "x/windowsx/cfapi/boost_linux.h"

#include <sched.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <unordered_map>

namespace cfapi::linux_layer {
namespace {

// The kernel's scheduling attributes of a thread, as sched_setattr(2) takes them (the record's
// first version; the kernel accepts it as it is).
struct SchedAttr {
  std::uint32_t size = sizeof(SchedAttr);
  std::uint32_t policy = 0;
  std::uint64_t flags = 0;
  std::int32_t nice = 0;
  std::uint32_t priority = 0;
  std::uint64_t runtime = 0;
  std::uint64_t deadline = 0;
  std::uint64_t period = 0;
};
static_assert(sizeof(SchedAttr) == 48);

constexpr std::uint64_t kResetOnFork = 0x01;  // SCHED_FLAG_RESET_ON_FORK
// The access listener's own raise: the fetch is as urgent as the answers.
constexpr std::int32_t kRaisedNice = -10;

bool GetAttr(pid_t tid, SchedAttr& a) {
  return ::syscall(SYS_sched_getattr, tid, &a, sizeof a, 0) == 0;
}

bool SetAttr(pid_t tid, SchedAttr a) {
  a.size = sizeof a;
  return ::syscall(SYS_sched_setattr, tid, &a, 0) == 0;
}

// One thread's part: how many running fetches hold it raised, and what to put back.
struct ThreadState {
  std::uint64_t serial = 0;
  pid_t tid = 0;
  int holds = 0;        // guarded by gMu
  bool raised = false;  // guarded by gMu
  SchedAttr before;     // guarded by gMu
};

// Never destroyed: a thread's entry leaves the registry as the thread exits, after its task has
// been counted done, so a stop may have returned and the process begun to exit meanwhile; the
// registry must still be there.
std::mutex& gMu = *new std::mutex;
// The threads that have joined a fetch and are still alive, by serial number (a thread id may
// be taken by another thread once its thread has exited; a serial number never is).
std::unordered_map<std::uint64_t, ThreadState*>& gThreads =
    *new std::unordered_map<std::uint64_t, ThreadState*>;  // guarded by gMu
std::atomic<std::uint64_t> gNextSerial{1};

// Registered from a thread's first join until it exits: a fetch that ends on another thread
// puts a thread back only while it is registered, hence only while its id is still its own.
struct ThreadEntry {
  ThreadState state;
  ThreadEntry() {
    state.serial = gNextSerial++;
    state.tid = ::gettid();
    std::lock_guard lock(gMu);
    gThreads.emplace(state.serial, &state);
  }
  ~ThreadEntry() {
    std::lock_guard lock(gMu);
    gThreads.erase(state.serial);
  }
  ThreadEntry(const ThreadEntry&) = delete;
  ThreadEntry& operator=(const ThreadEntry&) = delete;
};

thread_local ThreadEntry* tEntry = nullptr;

ThreadState& ThisThread() {
  thread_local ThreadEntry entry;
  tEntry = &entry;
  return entry.state;
}

// Called under gMu on the thread itself.
void Hold(ThreadState& t) {
  if (t.holds++ > 0) return;
  SchedAttr a;
  if (!GetAttr(0, a) || a.policy != SCHED_OTHER || a.nice != 0) return;
  t.before = a;
  a.nice = kRaisedNice;
  a.flags |= kResetOnFork;
  t.raised = SetAttr(0, a);
}

// Called under gMu on any thread, while t's thread is registered.
void Release(ThreadState& t) {
  if (--t.holds > 0 || !t.raised) return;
  t.raised = false;
  // Lowering a priority needs no privilege; should it fail, the thread has gone.
  [[maybe_unused]] const bool back = SetAttr(t.tid, t.before);
}

}  // namespace

void LeaveFetchRaises() {
  if (tEntry == nullptr) return;  // never joined a fetch
  ThreadState& me = tEntry->state;
  std::lock_guard threads(gMu);
  if (me.holds == 0) return;
  if (me.raised) SetAttr(0, me.before);
  // A new serial number: the fetches that hold the old one find no thread to put back.
  gThreads.erase(me.serial);
  me.serial = gNextSerial++;
  me.holds = 0;
  me.raised = false;
  gThreads.emplace(me.serial, &me);
}

void FetchBoost::Join() {
  ThreadState& me = ThisThread();
  std::lock_guard lock(mu_);
  if (ended_ || std::find(joined_.begin(), joined_.end(), me.serial) != joined_.end()) return;
  joined_.push_back(me.serial);
  std::lock_guard threads(gMu);
  Hold(me);
}

void FetchBoost::End() {
  std::vector<std::uint64_t> joined;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    joined.swap(joined_);
  }
  std::lock_guard threads(gMu);
  for (const std::uint64_t serial : joined) {
    if (auto it = gThreads.find(serial); it != gThreads.end()) Release(*it->second);
  }
}

}  // namespace cfapi::linux_layer
