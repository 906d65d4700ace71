/*
 * Feeds Completion timed activity samples from a zero start time. It checks when the first
 * complete synchronisation is reached and which event each sample yields.
 */
#include "app/cmd/kestrow/completion.h"

#include <gtest/gtest.h>

namespace kestrow {
namespace {

using Activity = user::handle::Activity;
using Event = Completion::Event;
using std::chrono::milliseconds;

const Activity kIdle{.initialSyncDone = true};
// Default activity has initialSyncDone false, which never leads to completion, as the
// InitialSyncNotDone case expects.
const Activity kNotStarted{};
const Activity kChecking{.initialSyncDone = true, .checking = true};
const Activity kFolders{.initialSyncDone = true, .foldersToCheck = 1};
const Activity kDecisions{.initialSyncDone = true, .decisions = 1};
const Activity kQueued{.initialSyncDone = true, .queuedDecisions = 1};
const Activity kHydrating{.initialSyncDone = true, .hydrationChecks = 1};

TEST(CompletionTest, CompleteOnlyAfterUnbrokenIdleness) {
  struct Sample {
    int atMs;
    Activity a;
  };
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    bool complete;
  };
  // The boundary is inclusive: idle from 0 ms settles at exactly 2500 ms but not at 2499. In the
  // echo case the busy sample at 2000 ms restarts the wait from 3000 ms, so 5000 ms is only 2000
  // ms into it.
  const Case cases[] = {
      {"IdleLongEnough", {{0, kIdle}, {1000, kIdle}, {2500, kIdle}}, true},
      {"IdleNotLongEnough", {{0, kIdle}, {1000, kIdle}, {2499, kIdle}}, false},
      {"InitialSyncNotDone", {{0, kNotStarted}, {5000, kNotStarted}}, false},
      {"EchoOfAnUploadRestartsTheWait",
       {{0, kIdle}, {1000, kIdle}, {2000, kFolders}, {3000, kIdle}, {5000, kIdle}},
       false},
      {"CheckingIsNotIdle", {{0, kChecking}, {3000, kChecking}}, false},
      {"DecisionsWaitingIsNotIdle", {{0, kDecisions}, {3000, kDecisions}}, false},
      {"QueuedDecisionsIsNotIdle", {{0, kQueued}, {3000, kQueued}}, false},
      {"HydrationChecksIsNotIdle", {{0, kHydrating}, {3000, kHydrating}}, false},
      {"StaysCompleteOnceReached", {{0, kIdle}, {2500, kIdle}, {3000, kDecisions}}, true},
  };
  const clockx::MonoTime t0{};
  for (const auto& c : cases) {
    Completion completion;
    for (const auto& s : c.samples) (void)completion.Observe(t0 + milliseconds(s.atMs), s.a);
    EXPECT_EQ(completion.Complete(), c.complete) << c.name;
  }
}

TEST(CompletionTest, EachReturnToRestAfterWorkIsReportedOnce) {
  const clockx::MonoTime t0{};
  Completion c;
  std::vector<Event> events;
  // Traced: idle starts at 1000 ms, so 3500 ms is 2500 ms later and reports the first completion.
  // The queue at 10000 ms resets it; idle restarts at 11000 ms and settles at 13500 ms. After the
  // check at 15000 ms, idle restarts at 16000 ms and 17000 ms is too early.
  const std::pair<int, Activity> samples[] = {
      {0, kNotStarted}, {1000, kIdle},      {2000, kIdle},  {3500, kIdle},   // first complete
      {4500, kIdle},    {9000, kIdle},                                       // stays at rest
      {10000, kQueued}, {11000, kIdle},     {13500, kIdle},                  // up to date
      {14000, kIdle},   {15000, kChecking}, {16000, kIdle}, {17000, kIdle},  // not settled yet
  };
  for (const auto& [ms, a] : samples) events.push_back(c.Observe(t0 + milliseconds(ms), a));
  const std::vector<Event> want = {
      Event::kNone, Event::kNone, Event::kNone, Event::kFirstComplete, Event::kNone,
      Event::kNone, Event::kNone, Event::kNone, Event::kUpToDate,      Event::kNone,
      Event::kNone, Event::kNone, Event::kNone,
  };
  EXPECT_EQ(events, want);
}

}  // namespace
}  // namespace kestrow
