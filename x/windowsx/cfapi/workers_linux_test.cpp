// The pool of threads behind a connection's callbacks: no job waits for another, threads are
// kept for later jobs, every job starts at the pool's own priority, and stopping waits for all.
#include "x/windowsx/cfapi/workers_linux.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "x/chanx/chanx.h"
#include "x/clockx/clockx.h"
#include "x/contextx/contextx.h"
#include "x/windowsx/cfapi/boost_linux.h"

namespace cfapi::linux_layer {
namespace {

using chanx::Chan;
using chanx::Unit;

constexpr auto kLimit = std::chrono::seconds(20);

template <class T>
std::optional<T> RecvWithin(const Chan<T>& ch) {
  T got{};
  clockx::Timer bound = clockx::Real().NewTimer(kLimit);
  const int fired = chanx::Select({chanx::Recv(ch, &got), chanx::Recv(bound.C())});
  if (fired != 0) return std::nullopt;
  return got;
}

int NiceOfThisThread() {
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

class CfapiWorkersTest : public ::testing::Test {
 protected:
  void SetUp() override { std::tie(ctx, stop) = contextx::New(); }
  void TearDown() override {
    if (stop) stop();
  }

  contextx::Sync ctx;
  contextx::StopFunc stop;
};

// A provider's callback may block for as long as it likes: the next job runs beside it.
TEST_F(CfapiWorkersTest, AJobRunsBesideABlockedOne) {
  Workers workers(ctx);
  auto release = Chan<Unit>::Make(0);
  auto released = Chan<Unit>::Make(1);
  ASSERT_FALSE(workers.Go([&] {
    release.Recv();
    released.Send({});
  }));
  ASSERT_FALSE(workers.Go([&] { release.Send({}); }));
  EXPECT_TRUE(RecvWithin(released).has_value()) << "the second job waited for the first";
}

// One job after another, each given once the thread of the one before waits idle: one thread
// runs them all, where a thread per job would make twenty.
TEST_F(CfapiWorkersTest, JobsOneAfterAnotherRunOnOneThread) {
  auto idle = Chan<Unit>::Make(1);
  Workers workers(ctx, {.idle = [idle] { idle.TrySend({}); }});
  auto ran = Chan<pid_t>::Make(1);
  std::set<pid_t> threads;
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(workers.Go([&] { ran.Send(::gettid()); }));
    auto tid = RecvWithin(ran);
    ASSERT_TRUE(tid.has_value()) << "job " << i << " did not run";
    threads.insert(*tid);
    ASSERT_TRUE(RecvWithin(idle).has_value()) << "the thread of job " << i << " was not kept";
  }
  EXPECT_EQ(threads.size(), 1u);
}

// Whether a thread started here can be raised by a fetch (it needs CAP_SYS_NICE and nice 0).
bool FetchesRaiseThreadsHere() {
  bool raised = false;
  std::thread([&] {
    FetchBoost probe;
    probe.Join();
    raised = NiceOfThisThread() < 0;
    probe.End();
  }).join();
  return raised;
}

// Whatever a job does to its thread's priority, the next job on that thread starts where the
// pool's threads started. A job that joins a fetch's raise is raised during the job, on a reused
// thread too (the fetches of earlier jobs, still running, no longer count for it).
TEST_F(CfapiWorkersTest, EveryJobStartsAtThePoolsPriority) {
  // Raising needs nice 0: a runner that lowered this process goes back to 0 for this test where
  // it may (as root), and is put back afterwards.
  const int runner = NiceOfThisThread();
  struct PutBack {
    int nice;
    ~PutBack() { (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice); }
  } putBack{runner};
  if (runner != 0) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 0);
  const int own = NiceOfThisThread();
  // Without the right to raise a thread, neither a fetch's raise nor putting a lowered thread
  // back can happen: only where the jobs start is checked then.
  const bool privileged = FetchesRaiseThreadsHere();
  struct Seen {
    pid_t tid = 0;
    int atStart = 0;
    int atEnd = 0;
  };
  // The fetches joined by the jobs outlive them, as a provider's fetch may outlive its callback.
  std::vector<std::unique_ptr<FetchBoost>> fetches;
  const struct {
    const char* name;
    std::function<void(FetchBoost&)> job;
    bool raises;  // the job ends raised (or else lowered)
  } cases[] = {
      {"LowersItsOwnPriority",
       [&](FetchBoost&) {
         (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), own + 3);
       },
       false},
      {"JoinsAFetchThatOutlivesIt", [](FetchBoost& fetch) { fetch.Join(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto idle = Chan<Unit>::Make(1);
    Workers workers(ctx, {.idle = [idle] { idle.TrySend({}); }});
    auto seen = Chan<Seen>::Make(1);
    std::set<pid_t> threads;
    for (int i = 0; i < 10; ++i) {
      fetches.push_back(std::make_unique<FetchBoost>());
      FetchBoost& fetch = *fetches.back();
      ASSERT_FALSE(workers.Go([&, job = c.job] {
        Seen s{::gettid(), NiceOfThisThread(), 0};
        job(fetch);
        s.atEnd = NiceOfThisThread();
        seen.Send(s);
      }));
      auto s = RecvWithin(seen);
      ASSERT_TRUE(s.has_value()) << "job " << i << " did not run";
      threads.insert(s->tid);
      EXPECT_EQ(s->atStart, own) << "job " << i << " started elsewhere";
      if (!c.raises) {
        EXPECT_GT(s->atEnd, own) << "job " << i << " could not lower its thread";
      } else if (privileged) {
        EXPECT_LT(s->atEnd, own) << "job " << i << " was not raised by its fetch";
      }
      // Without the right to raise it back, a lowered thread ends instead of waiting idle.
      if (privileged) {
        ASSERT_TRUE(RecvWithin(idle).has_value()) << "job " << i << "'s thread ended";
      }
    }
    if (privileged) {
      EXPECT_EQ(threads.size(), 1u) << "the jobs did not share one thread";
    }
  }
  for (auto& f : fetches) f->End();
  if (!privileged) GTEST_SKIP() << "no CAP_SYS_NICE: raises and their undoing not checked";
}

// Stopping the context ends the idle threads and waits for a running job; a job given after
// the stop still runs.
TEST_F(CfapiWorkersTest, StoppingWaitsForRunningJobsAndEndsIdleThreads) {
  Workers workers(ctx);
  auto ran = Chan<Unit>::Make(1);
  ASSERT_FALSE(workers.Go([&] { ran.Send({}); }));
  ASSERT_TRUE(RecvWithin(ran).has_value());  // its thread now waits idle
  auto release = Chan<Unit>::Make(0);
  auto entered = Chan<Unit>::Make(1);
  ASSERT_FALSE(workers.Go([&] {
    entered.Send({});
    release.Recv();
    ran.Send({});
  }));
  ASSERT_TRUE(RecvWithin(entered).has_value());
  auto stopped = std::async(std::launch::async, [&] { stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the stop did not wait for the running job";
  release.Send({});
  ASSERT_EQ(stopped.wait_for(kLimit), std::future_status::ready) << "an idle thread held the stop";
  ASSERT_TRUE(ran.TryRecv().has_value());
  ASSERT_FALSE(workers.Go([&] { ran.Send({}); }));
  EXPECT_TRUE(RecvWithin(ran).has_value());
  stop();
}

}  // namespace
}  // namespace cfapi::linux_layer
