#include "x/windowsx/watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "x/fdx/fdx.h"
#endif

#include "tools/testkit/testkit.h"
#include "x/chanx/chanx.h"
#include "x/clockx/clockx.h"
#include "x/windowsx/watcher_internal.h"

namespace windowsx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Concatenation that GCC 12's -Wrestrict does not misread at -O3.
std::string Cat(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a);
  out.append(b);
  return out;
}

// Wine watches only the folders created after a watch began, keeps reporting changes inside a
// renamed folder under its old name, and says nothing when the watched folder itself is deleted.
// Tests of those behaviours run on Linux and on Windows itself.
constexpr const char* kWineSkip = "not supported by Wine's directory notifications";

bool UnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// Upper bound for any single wait; only reached when the watcher is broken.
// Each test has one guard timer, armed in SetUp and never stopped: it fires into a channel nobody
// reads once the test has passed.
constexpr auto kGuard = 30s;

TEST(NotifyOpTest, StringAndHas) {
  struct Case {
    std::uint32_t bits;
    const char* text;
  };
  const Case cases[] = {
      {0, "[no events]"},
      {3, "CREATE|WRITE"},
      {12, "REMOVE|RENAME"},
      {16, "CHMOD"},
      {31, "CREATE|REMOVE|WRITE|RENAME|CHMOD"},
      {0x20 | 1, "CREATE"},  // bits without a name are left out
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NotifyOp(c.bits).String(), c.text) << c.bits;
  }
  const NotifyOp createWrite = Create | Write;
  EXPECT_TRUE(createWrite.Has(Create));
  EXPECT_TRUE(createWrite.Has(Create | Write));
  EXPECT_FALSE(createWrite.Has(Create | Remove));
  EXPECT_FALSE(NotifyOp().Has(Chmod));
}

TEST(WatcherMaskTest, OpOfMaskBits) {
  struct Case {
    const char* name;
    std::uint64_t mask;
    NotifyOp op;
  };
  const Case cases[] = {
      {"CreatedOrMovedIn", detail::kCreated | detail::kMovedTo, Create},
      {"DeletedOrSelfDeleted", detail::kDeleted | detail::kDeleteSelf, Remove},
      {"Modified", detail::kModified, Write},
      {"MovedAwayOrSelfMoved", detail::kMovedFrom | detail::kMoveSelf, Rename},
      {"MovedInAndAway", detail::kMovedFrom | detail::kMovedTo, Create | Rename},
      {"Attributes", detail::kAttrib, Chmod},
      {"WatchEndedOnly", detail::kIgnored, NotifyOp()},
      {"AllOfAdd", detail::kAllEvents, Create | Write | Remove | Rename | Chmod},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::OpOf(c.mask), c.op) << c.name;
}

TEST(CleanPathTest, Forms) {
  struct Case {
    const char* in;
    bool windows;
    const char* want;
  };
  const Case cases[] = {
      {"/a/b/", false, "/a/b"},
      {"/a//b/./c/..", false, "/a/b"},
      {"/../a", false, "/a"},
      {"a/../../b", false, "../b"},
      {"/", false, "/"},
      {"", false, "."},
      {"C:\\Users\\x\\", true, "C:\\Users\\x"},
      {"C:/Users/./x/../y", true, "C:\\Users\\y"},
      {"C:\\..", true, "C:\\"},
      {"\\\\server\\share\\a\\..\\b", true, "\\\\server\\share\\b"},
      {"dir\\sub\\..", true, "dir"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::CleanPath(c.in, c.windows), c.want) << c.in;
}

// The reader's side of a close: a delivery that waits, because Events() is full or nobody takes
// the error, ends when a close request arrives, and the close is carried out.
TEST(LinkTest, CloseRequestEndsAWaitingDelivery) {
  for (const bool error : {false, true}) {
    SCOPED_TRACE(error ? "ErrorWithoutReceiver" : "EventsFull");
    detail::Link link;
    auto filled = chanx::Chan<chanx::Unit>::Make(1);
    auto delivered = chanx::Chan<bool>::Make(1);
    std::thread reader([&] {
      for (std::size_t i = 0; i < link.events.Cap(); ++i) {
        EXPECT_TRUE(link.Deliver(FSEvent{"kept", Create}));
      }
      filled.Send({});
      // Nothing can take this one: only the close request lets it return.
      delivered.Send(error ? link.Report(errorx::New("lost")) : link.Deliver({"dropped", Write}));
      EXPECT_TRUE(link.Closing());
      link.Finish({});
    });
    filled.Recv();
    EXPECT_FALSE(link.Close([] { return errorx::Error(); }));
    EXPECT_EQ(delivered.Recv(), false);
    reader.join();

    std::size_t kept = 0;
    while (auto ev = link.events.Recv()) kept += ev->Name == "kept" ? 1 : 0;
    EXPECT_EQ(kept, link.events.Cap());
    // With the reader gone, requests of any kind answer at once.
    auto wakeUnused = [] { return errorx::New("no reader to wake"); };
    EXPECT_EQ(link.Call(detail::RequestOp::kRemove, "p", wakeUnused), detail::ErrClosed);
    EXPECT_EQ(link.Call(detail::RequestOp::kAdd, "p", wakeUnused), detail::ErrClosed);
    EXPECT_FALSE(link.Close(wakeUnused));
  }
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    guard_ = clockx::Real().NewTimer(kGuard);
    auto w = NewWatcher();
    ASSERT_TRUE(w.has_value()) << w.error().Message();
    watcher_ = std::move(*w);
  }

  void TearDown() override { watcher_.reset(); }

  static std::string S(const fs::path& p) { return p.string(); }

  static void WriteFile(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }

  // The next event; a watcher error or the guard running out fails the test.
  std::optional<FSEvent> Next() {
    if (expired_) return std::nullopt;
    FSEvent ev;
    bool ok = false;
    errorx::Error err;
    int got = chanx::Select({chanx::Recv(watcher_->Events(), &ev, &ok),
                             chanx::Recv(watcher_->Errors(), &err), chanx::Recv(guard_.C())});
    if (got == 0 && ok) return ev;
    expired_ = expired_ || got == 2;
    if (got == 1 && err) ADD_FAILURE() << "watcher error: " << err.Message();
    if (got == 2) ADD_FAILURE() << "no event within the guard time";
    return std::nullopt;
  }

  // Reads events until want arrives and returns the ones before it.
  std::vector<FSEvent> Until(const FSEvent& want) {
    std::vector<FSEvent> before;
    while (auto ev = Next()) {
      if (*ev == want) return before;
      before.push_back(*ev);
    }
    ADD_FAILURE() << "never got " << want.Op.String() << " " << want.Name;
    return before;
  }

  testkit::TempDir dir_{"watcher"};
  const fs::path root_ = dir_.Path();
  std::unique_ptr<Watcher> watcher_;
  clockx::Timer guard_;
  bool expired_ = false;
};

// The tree below the watched folder either exists when the watch is added or is made after.
class DeepTreeTest : public WatcherTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DeepTreeTest, CreateWriteRemoveOfFilesAndFolders) {
  const bool treeBeforeAdd = GetParam();
  if (treeBeforeAdd && UnderWine()) GTEST_SKIP() << kWineSkip;
  const fs::path deep = root_ / "a" / "b" / "c";
  if (treeBeforeAdd) fs::create_directories(deep);
  ASSERT_FALSE(watcher_->Add(S(root_)));
  if (!treeBeforeAdd) {
    fs::create_directories(deep);
    Until({S(deep), Create});
  }

  struct Step {
    const char* name;
    std::function<void()> act;
    FSEvent want;
  };
  const std::vector<Step> steps = {
      {"FileCreatedDeep", [&] { WriteFile(deep / "f.txt", ""); }, {S(deep / "f.txt"), Create}},
      {"FileWrittenDeep", [&] { WriteFile(deep / "f.txt", "more"); }, {S(deep / "f.txt"), Write}},
      {"FolderCreatedDeep", [&] { fs::create_directory(deep / "d"); }, {S(deep / "d"), Create}},
      {"FileInNewFolder",
       [&] { WriteFile(deep / "d" / "g.txt", "x"); },
       {S(deep / "d" / "g.txt"), Create}},
      {"FileRemovedDeep", [&] { fs::remove(deep / "f.txt"); }, {S(deep / "f.txt"), Remove}},
      {"FileInNewFolderRemoved",
       [&] { fs::remove(deep / "d" / "g.txt"); },
       {S(deep / "d" / "g.txt"), Remove}},
      {"FolderRemovedDeep", [&] { fs::remove(deep / "d"); }, {S(deep / "d"), Remove}},
  };
  // Besides the wanted event, a step may only bring writes and repeated creations: a new
  // folder's content can be reported both by its scan and by its own watch.
  std::set<std::string> created = {S(root_ / "a"), S(root_ / "a" / "b"), S(deep)};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    for (const auto& ev : Until(step.want)) {
      EXPECT_TRUE(ev.Op == Write || (ev.Op == Create && created.contains(ev.Name)) ||
                  ev.Name.starts_with(step.want.Name))
          << ev.Op.String() << " " << ev.Name;
    }
    if (step.want.Op == Create) created.insert(step.want.Name);
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, DeepTreeTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& row) {
                           return row.param ? "TreeBeforeAdd" : "TreeMadeAfterAdd";
                         });

TEST_F(WatcherTest, RenameGivesRenameOfOldThenCreateOfNew) {
  WriteFile(root_ / "a.txt", "x");
  fs::create_directory(root_ / "dir");
  ASSERT_FALSE(watcher_->Add(S(root_)));

  fs::rename(root_ / "a.txt", root_ / "b.txt");
  auto before = Until({S(root_ / "b.txt"), Create});
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.back(), (FSEvent{S(root_ / "a.txt"), Rename}));

  // The renamed folder keeps being watched under its new name.
  if (UnderWine()) GTEST_SKIP() << kWineSkip;
  fs::rename(root_ / "dir", root_ / "moved");
  before = Until({S(root_ / "moved"), Create});
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.back(), (FSEvent{S(root_ / "dir"), Rename}));
  WriteFile(root_ / "moved" / "in.txt", "x");
  Until({S(root_ / "moved" / "in.txt"), Create});
}

TEST_F(WatcherTest, DeletingTheWatchedFolderGivesRemoveAndEndsTheWatch) {
  if (UnderWine()) GTEST_SKIP() << kWineSkip;
  const fs::path watched = root_ / "watched";
  const fs::path other = root_ / "other";
  fs::create_directories(watched / "sub");
  fs::create_directory(other);
  ASSERT_FALSE(watcher_->Add(S(watched)));
  ASSERT_EQ(watcher_->WatchList(), std::vector<std::string>{S(watched)});

  fs::remove_all(watched);
  Until({S(watched), Remove});
  // Requests are served in order with the reader's work, so once this Add has been answered
  // the ended watch is gone from the list.
  ASSERT_FALSE(watcher_->Add(S(other)));
  EXPECT_EQ(watcher_->WatchList(), std::vector<std::string>{S(other)});
}

TEST_F(WatcherTest, OneWatchForTwoSpellingsOfAFolder) {
  fs::create_directory(root_ / "sub");
  ASSERT_FALSE(watcher_->Add(S(root_)));
  ASSERT_FALSE(watcher_->Add(S(root_) + "/sub/../"));
#ifndef _WIN32
  fs::create_directory_symlink(root_, root_.parent_path() / (root_.filename().string() + "-link"));
  const fs::path link = root_.parent_path() / (root_.filename().string() + "-link");
  ASSERT_FALSE(watcher_->Add(S(link)));
  EXPECT_EQ(watcher_->WatchList(), std::vector<std::string>{S(root_)});
  // The watch is found by the folder's identity, whatever the spelling.
  EXPECT_FALSE(watcher_->Remove(S(link)));
  fs::remove(link);
  EXPECT_TRUE(watcher_->WatchList().empty());
#else
  EXPECT_EQ(watcher_->WatchList(), std::vector<std::string>{S(root_)});
#endif
}

// A synchronised tree may nest deeper than Windows' MAX_PATH, with names outside ASCII: a folder
// there is watched, reported on and let go of like any other.
TEST_F(WatcherTest, WatchesAFolderPastMaxPath) {
  auto deep = testkit::MakeFolderOfLength(root_, 400);
  ASSERT_TRUE(deep) << deep.error().Message();
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  ASSERT_FALSE(watcher_->Add(*deep));
  EXPECT_EQ(watcher_->WatchList(), std::vector<std::string>{*deep});

  const std::string file = *deep + sep + testkit::LongName(20, ".txt");
  ASSERT_FALSE(testkit::WriteWholeFile(file, "x"));
  Until({file, Create});
  const std::string sub = *deep + sep + "sub";
  ASSERT_FALSE(testkit::CreateFolder(sub));
  Until({sub, Create});

  ASSERT_FALSE(watcher_->Remove(*deep));
  EXPECT_TRUE(watcher_->WatchList().empty());
}

// The call that looks at a path first, and its "not found" code (ERROR_FILE_NOT_FOUND, ENOENT).
#ifdef _WIN32
constexpr const char* kLookupCall = "GetFileAttributes";
#else
constexpr const char* kLookupCall = "stat";
#endif
constexpr std::uint32_t kNotFound = 2;

TEST(SyscallErrorTest, NameColonSystemText) {
  const std::string text = NewSyscallError("ReadDirectoryChanges", kNotFound).Message();
  const std::string prefix = "ReadDirectoryChanges: ";
  ASSERT_GT(text.size(), prefix.size()) << text;
  EXPECT_EQ(text.substr(0, prefix.size()), prefix);
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.back(), '\r');
  // The system's own "not found" text names the file, whatever its wording.
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lower.find("file"), std::string::npos) << text;
}

TEST_F(WatcherTest, RequestErrors) {
  ASSERT_FALSE(watcher_->Add(S(root_)));
  fs::create_directory(root_ / "unwatched");
  auto err = watcher_->Remove(S(root_ / "unwatched"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), Cat("can't remove non-existent watcher: ", S(root_ / "unwatched")));

  // A path that does not exist fails in the call that looks at it, in the system-call form.
  const std::string missing = S(root_ / "missing");
  const std::string notFound = NewSyscallError(kLookupCall, kNotFound).Message();
  err = watcher_->Remove(missing);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), notFound);
  err = watcher_->Add(missing);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), notFound);
  EXPECT_EQ(watcher_->WatchList(), std::vector<std::string>{S(root_)});
}

TEST_F(WatcherTest, CloseTwiceAndAddAfterClose) {
  ASSERT_FALSE(watcher_->Add(S(root_)));
  EXPECT_FALSE(watcher_->Close());
  EXPECT_FALSE(watcher_->Close());
  auto err = watcher_->Add(S(root_));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "watcher already closed");
  EXPECT_EQ(watcher_->Events().Recv(), std::nullopt);
  EXPECT_EQ(watcher_->Errors().Recv(), std::nullopt);
}

TEST_F(WatcherTest, CloseIsCarriedOutWhileTheReaderWaitsToDeliver) {
  ASSERT_FALSE(watcher_->Add(S(root_)));
  // Far more changes than Events() holds, and nobody receives: the reader ends up waiting to
  // hand over an event.
  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; ++i) WriteFile(root_ / Cat("f", std::to_string(i)), "x");

  auto closed = chanx::Chan<errorx::Error>::Make(1);
  std::thread closer([&] { closed.Send(watcher_->Close()); });
  errorx::Error result;
  int got = chanx::Select({chanx::Recv(closed, &result), chanx::Recv(guard_.C())});
  ASSERT_EQ(got, 0) << "Close did not return";
  closer.join();
  EXPECT_FALSE(result);
  // What was buffered can still be taken, then the channel reads as closed.
  std::size_t buffered = 0;
  while (watcher_->Events().Recv()) ++buffered;
  EXPECT_LE(buffered, watcher_->Events().Cap());
}

#ifndef _WIN32
TEST_F(WatcherTest, FolderMovedInReportsItsContentAndMovedOutIsDropped) {
  const fs::path outside = root_ / "outside";
  const fs::path watched = root_ / "watched";
  fs::create_directories(outside / "pkg" / "inner");
  WriteFile(outside / "pkg" / "inner" / "deep.txt", "x");
  fs::create_directory(watched);
  ASSERT_FALSE(watcher_->Add(S(watched)));

  fs::rename(outside / "pkg", watched / "pkg");
  std::set<std::string> created;
  const std::set<std::string> want = {S(watched / "pkg"), S(watched / "pkg" / "inner"),
                                      S(watched / "pkg" / "inner" / "deep.txt")};
  while (created != want) {
    auto ev = Next();
    ASSERT_TRUE(ev.has_value());
    if (ev->Op == Create && want.contains(ev->Name)) created.insert(ev->Name);
  }
  // The moved-in folders are watched.
  WriteFile(watched / "pkg" / "inner" / "new.txt", "x");
  Until({S(watched / "pkg" / "inner" / "new.txt"), Create});

  // Moved out again, the folder is no longer ours: a change inside it is not reported, while a
  // later change in the tree is.
  fs::rename(watched / "pkg", outside / "pkg");
  Until({S(watched / "pkg"), Rename});
  WriteFile(outside / "pkg" / "inner" / "after.txt", "x");
  WriteFile(watched / "marker", "x");
  for (const auto& ev : Until({S(watched / "marker"), Create})) {
    EXPECT_EQ(ev.Name.find("after.txt"), std::string::npos) << ev.Name;
  }
}

TEST_F(WatcherTest, KernelQueueOverflowIsReportedAndTheWatchGoesOn) {
  long limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit <= 0 || limit > 200000) GTEST_SKIP() << "kernel queue limit " << limit;
  ASSERT_FALSE(watcher_->Add(S(root_)));
  // Nobody receives while the files are made, so the reader stops after 50 events and the
  // kernel queue (two records per file, beyond what one read takes in) runs over.
  const long files = limit;
  for (long i = 0; i < files; ++i) std::ofstream(root_ / Cat("f", std::to_string(i)));
  // Made once the kernel queue is full, so its creation is among the events lost.
  fs::create_directory(root_ / "late");

  bool overflow = false;
  while (!overflow) {
    FSEvent ev;
    errorx::Error err;
    int got = chanx::Select({chanx::Recv(watcher_->Events(), &ev),
                             chanx::Recv(watcher_->Errors(), &err), chanx::Recv(guard_.C())});
    ASSERT_NE(got, 2) << "no overflow reported";
    if (got == 1) {
      overflow = true;
      EXPECT_NE(err.Message().find("overflow"), std::string::npos) << err.Message();
    }
  }
  // The watch goes on, and folders made while events were lost are watched too. Requests are
  // served between reads, so once this Add is answered the folders have been looked over.
  ASSERT_FALSE(watcher_->Add(S(root_)));
  WriteFile(root_ / "after", "x");
  WriteFile(root_ / "late" / "inside", "x");
  std::set<std::string> want = {S(root_ / "after"), S(root_ / "late" / "inside")};
  while (!want.empty()) {
    auto ev = Next();
    ASSERT_TRUE(ev.has_value());
    if (ev->Op == Create) want.erase(ev->Name);
  }
}

// One write() gives one modification record, so each step below is one record.
TEST_F(WatcherTest, WriteAfterTheFirstWasTakenIsReportedAgain) {
  const fs::path file = root_ / "f.txt";
  WriteFile(file, "");
  ASSERT_FALSE(watcher_->Add(S(root_)));
  fdx::Fd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::write(fd.Get(), "a", 1), 1);
  EXPECT_EQ(Next(), (FSEvent{S(file), Write}));
  // The first Write was taken: a later save, in a folder where nothing else happened, is a new
  // change the consumer has not seen.
  ASSERT_EQ(::write(fd.Get(), "b", 1), 1);
  fd.Reset();
  WriteFile(root_ / "marker", "");
  const auto before = Until({S(root_ / "marker"), Create});
  EXPECT_NE(std::find(before.begin(), before.end(), FSEvent{S(file), Write}), before.end());
}

TEST_F(WatcherTest, RepeatedWritesWhileTheFirstWaitsGiveOneWrite) {
  const fs::path file = root_ / "f.txt";
  WriteFile(file, "");
  ASSERT_FALSE(watcher_->Add(S(root_)));
  {
    // Nobody receives meanwhile, so the first Write is still waiting in Events().
    fdx::Fd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(::write(fd.Get(), "x", 1), 1);
  }
  WriteFile(root_ / "marker", "");
  // The repeats are collapsed only if the reader sees them before the consumer takes the first
  // Write; the marker's Create comes after them in the same queue, so once it waits beside the
  // Write the reader has seen every repeat. The bound only keeps a broken watcher from hanging.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (watcher_->Events().Len() < 2 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(Until({S(root_ / "marker"), Create}), (std::vector<FSEvent>{{S(file), Write}}));
}

// Makes dir/<name>/<name>/... until the path is longer than the system's path limit, through
// descriptors, since no call takes the full path any more.
void MakeTooDeep(const fs::path& dir, const std::string& name) {
  fdx::Fd at(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(at);
  for (std::size_t len = dir.string().size(); len <= PATH_MAX; len += name.size() + 1) {
    ASSERT_EQ(::mkdirat(at.Get(), name.c_str(), 0755), 0) << std::strerror(errno);
    at.Reset(::openat(at.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at);
  }
}

// Removes what MakeTooDeep made, bottom up through descriptors.
void RemoveTooDeep(int parent, const std::string& name) {
  fdx::Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;
  if (::faccessat(fd.Get(), name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
    RemoveTooDeep(fd.Get(), name);
  }
  fd.Reset();
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// Folders that cannot be watched while Add builds the watch (here: paths beyond the system's
// limit; in the field: the kernel's watch limit) are Add's own error, told at once, and not a
// hand-over on Errors() that nobody reads yet.
TEST_F(WatcherTest, AddReturnsFolderFailuresInsteadOfWaitingOnErrors) {
  const std::string name(200, 'd');
  for (const char* branch : {"one", "two", "three"}) {
    fs::create_directory(root_ / branch);
    MakeTooDeep(root_ / branch, name);
  }
  auto answered = chanx::Chan<errorx::Error>::Make(1);
  std::thread adder([&] { answered.Send(watcher_->Add(S(root_))); });
  errorx::Error err;
  const int got = chanx::Select({chanx::Recv(answered, &err), chanx::Recv(guard_.C())});
  if (got != 0) {
    ADD_FAILURE() << "Add did not return";
    (void)watcher_->Close();  // lets a reader that waits on Errors() go
  }
  adder.join();
  for (const char* branch : {"one", "two", "three"}) {
    fdx::Fd dir(::open((root_ / branch).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    RemoveTooDeep(dir.Get(), name);
  }
  ASSERT_EQ(got, 0);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with(Cat("could not watch 3 folders below ", S(root_))))
      << err.Message();
  EXPECT_NE(err.Message().find("inotify_add_watch: "), std::string::npos) << err.Message();
  // What could be watched is.
  EXPECT_EQ(watcher_->WatchList(), std::vector<std::string>{S(root_)});
  WriteFile(root_ / "one" / "f", "");
  Until({S(root_ / "one" / "f"), Create});
}

// A file made unnamed, sized, given attributes and times, then named (as placeholders are made)
// shows as the creation of its name alone: nothing under the kernel's stand-in name of the
// unnamed file, which names nothing that could be looked up.
TEST_F(WatcherTest, AFileMadeUnnamedShowsOnlyUnderItsName) {
  ASSERT_FALSE(watcher_->Add(S(root_)));
  const int fd = ::open(S(root_).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::ftruncate(fd, 8192), 0);
  ASSERT_EQ(::fchmod(fd, 0640), 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  ASSERT_EQ(
      ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, S(root_ / "made").c_str(), AT_SYMLINK_FOLLOW), 0);
  ASSERT_EQ(::ftruncate(fd, 4096), 0);  // through the descriptor after the name is given
  ::close(fd);
  // A real file whose name looks like the stand-in keeps its events.
  WriteFile(root_ / "#12", "y");
  const auto before = Until({S(root_ / "#12"), Create});
  for (const FSEvent& e : before) {
    EXPECT_EQ(e.Name, S(root_ / "made")) << e.Op.String() << " " << e.Name;
  }
  EXPECT_TRUE(std::any_of(before.begin(), before.end(), [&](const FSEvent& e) {
    return e.Name == S(root_ / "made") && e.Op == Create;
  }));
  Until({S(root_ / "#12"), Write});
}

// Changes that reach the reader in one read: a file's attribute change beside a creation or a
// write of the same file is left out (both have its folder looked at, which is all an attribute
// change asks for), as when a placeholder is named, given its state and reported written at
// once. An attribute change alone, and a folder's, are still reported, and so is another
// program's edit that changes a file's attributes and content together.
TEST_F(WatcherTest, AnAttributeChangeBesideACreationOrWriteOfTheFileInOneReadIsLeftOut) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::vector<NotifyOp> want;  // the events of the name, in order
  };
  auto attributes = [](const fs::path& p) {
    fs::permissions(p, fs::perms::owner_exec, fs::perm_options::add);
  };
  const std::vector<Case> cases = {
      {"made",
       [](const fs::path& p) {
         fdx::Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
         ASSERT_TRUE(fd);
         ASSERT_EQ(::fchmod(fd.Get(), 0640), 0);
         ASSERT_EQ(::write(fd.Get(), "x", 1), 1);
       },
       {Create, Write}},
      {"edited",
       [&](const fs::path& p) {
         attributes(p);
         std::ofstream(p, std::ios::app) << "more";
       },
       {Write}},
      {"attributes only", attributes, {Chmod}},
      {"folder",
       [&](const fs::path& p) {
         fs::create_directory(p);
         attributes(p);
       },
       {Create, Chmod}},
  };
  WriteFile(root_ / "edited", "text");
  WriteFile(root_ / "attributes only", "text");
  ASSERT_FALSE(watcher_->Add(S(root_)));

  // Nobody receives while files are made: the reader delivers 50 events and then waits with the
  // rest of its read in hand, so the changes below wait in the kernel for one read together.
  for (int i = 0; i < 100; ++i) std::ofstream(root_ / Cat("fill", std::to_string(i)));
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (watcher_->Events().Len() < watcher_->Events().Cap() &&
         std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // No signal says the reader has reached its wait; it has nothing else left to do.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const Case& c : cases) c.change(root_ / c.name);
  WriteFile(root_ / "marker", "");

  std::map<std::string, std::vector<NotifyOp>> got;
  for (const FSEvent& e : Until({S(root_ / "marker"), Create})) got[e.Name].push_back(e.Op);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(got[S(root_ / c.name)], c.want);
  }
}

TEST_F(WatcherTest, AttributeChangeGivesChmod) {
  WriteFile(root_ / "f", "x");
  ASSERT_FALSE(watcher_->Add(S(root_)));
  fs::permissions(root_ / "f", fs::perms::owner_exec, fs::perm_options::add);
  Until({S(root_ / "f"), Chmod});
}
#endif

// Creates 20,000 files in 200 new folders as fast as possible while the test reads; every file
// must be reported as created, unless the watcher reports that events were lost.
TEST_F(WatcherTest, NothingLostUnderLoad) {
  ASSERT_FALSE(watcher_->Add(S(root_)));
  constexpr int kFolders = 200;
  constexpr int kPerFolder = 100;
  std::set<std::string> missing;
  for (int d = 0; d < kFolders; ++d) {
    for (int f = 0; f < kPerFolder; ++f) {
      missing.insert(S(root_ / Cat("d", std::to_string(d)) / Cat("f", std::to_string(f))));
    }
  }

  std::thread producer([&] {
    for (int d = 0; d < kFolders; ++d) {
      const fs::path dir = root_ / Cat("d", std::to_string(d));
      fs::create_directory(dir);
      for (int f = 0; f < kPerFolder; ++f) {
        std::ofstream(dir / Cat("f", std::to_string(f)));
      }
    }
  });

  bool overflowReported = false;
  auto timer = clockx::Real().NewTimer(120s);  // more room than guard_ for slow builds
  while (!missing.empty() && !overflowReported) {
    FSEvent ev;
    bool ok = false;
    errorx::Error err;
    int got = chanx::Select({chanx::Recv(watcher_->Events(), &ev, &ok),
                             chanx::Recv(watcher_->Errors(), &err), chanx::Recv(timer.C())});
    if (got == 2) break;
    if (got == 1) {
      overflowReported = true;
      RecordProperty("lost_events", err.Message());
      continue;
    }
    ASSERT_TRUE(ok);
    if (ev.Op == Create) missing.erase(ev.Name);
  }
  producer.join();
  EXPECT_TRUE(missing.empty() || overflowReported)
      << missing.size() << " files never reported, e.g. " << *missing.begin();
}

}  // namespace
}  // namespace windowsx
