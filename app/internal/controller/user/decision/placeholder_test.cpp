/*
 * Tests how the decision handle turns server folder listings and local items into cloud-files
 * placeholders. They cover the metadata derived from a folder child, what createPlaceholder and
 * createPlaceholders leave on disk, and the pin state each item gets from its folder or from the
 * home-pinning option. They also cover how convertToPlaceholder, markInSync and getParentPinState
 * behave on success and on failure. SetUp builds a fresh handle for each test over the base
 * fixture's path translator, shell and user database. Results are checked by reading placeholder
 * info back through the cfapi layer. Tests that touch real placeholders start with
 * DECISION_NEEDS_CLOUD_FILES().
 */
#include <sys/stat.h>

#ifdef __linux__
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <set>
#endif

#include "app/internal/controller/user/decision/fixture_test.h"
#include "x/windowsx/fileattr/fileattr.h"

namespace decision::testing {
namespace {

using std::chrono::milliseconds;

// Builds a folder child with fixed creation time, modification time and etag, so tests can compare
// times exactly. An empty size means the server gave none, and an empty id means no record id.
api::FolderChild Child(std::string name, std::string_view type, std::optional<std::uint64_t> size,
                       std::optional<std::string> id = std::nullopt) {
  api::FolderChild c;
  c.Name = std::move(name);
  c.Type = std::string(type);
  // Times are milliseconds since the Unix epoch. The modification time is the one later tests
  // expect back on disk.
  c.CreatedAt = api::Time(milliseconds(1'600'000'000'123));
  c.ModifiedAt = api::Time(milliseconds(1'650'000'000'456));
  c.Size = size;
  c.Etag = "etag-1";
  c.ID = std::move(id);
  return c;
}

// Opens p for placeholder queries and returns its standard info. A failed open or query is
// recorded as a non-fatal test failure and yields a default-constructed info, so the caller's own
// checks fail instead of the test crashing.
cfapi::CfPlaceholderStandardInfo Info(const fs::path& p) {
  auto h = cfapi::OpenFileForCfGetPlaceholderInfo(p.string());
  EXPECT_TRUE(h) << p;
  if (!h) return {};
  auto info = cfapi::CfGetPlaceholderInfo(h->Get());
  // The text after << is built only when the check fails, so info.error() is read only for a
  // failed query.
  EXPECT_TRUE(info) << p << ": " << info.error().Message();
  return info.value_or(cfapi::CfPlaceholderStandardInfo{});
}

// Reads the placeholder's identity bytes as text. The tests expect it to equal the item's remote
// path, e.g. "/home/a.txt".
std::string IdentityText(const cfapi::Bytes& b) {
  return std::string(b.begin(), b.end());
}

// Sets p's pin state through a write-access oplock handle. An ASSERT inside a void helper only
// returns from the helper, so the calling test keeps running after a failure here.
void SetPin(const fs::path& p, cfapi::CfPinState pin) {
  auto h = cfapi::CfOpenFileWithOplock(p.string(), cfapi::CfOpenFileFlagWriteAccess);
  ASSERT_TRUE(h) << h.error().Message();
  // CfSetPinState returns an error that is false on success; no extra flags are passed.
  ASSERT_FALSE(cfapi::CfSetPinState(h->Get(), pin, 0));
}

// Gives each test a handle, stage_, over the base fixture's collaborators. The option lambda reads
// homePinned_ on every call, so a test can change it between calls and the handle sees the new
// value.
class PlaceholderTest : public DecisionTest {
 protected:
  void SetUp() override {
    DecisionTest::SetUp();
    stage_ = std::make_shared<handle>(Options{
        .sub = kUser,
        .areHomeItemsPinnedByDefault = [this] { return homePinned_.load(); },
        .pathx = pathx_,
        .shell = shell_,
        .udb = db_.get(),
    });
  }
  // Turns a remote path string into the fixture's RemotePath type.
  path::RemotePath R(std::string p) const { return pathx_->NewRemotePath(std::move(p)); }
};

// Checks, case by case, the attributes derived from a child. A folder directly under "/" is
// read-only plus directory, while a folder in /home is only a directory. A file keeps its size, or
// 0 when it has none, and an unknown type is treated as a folder.
TEST_F(PlaceholderTest, MetadataTakesTimesSizeAndAttributes) {
  struct tc {
    const char* name;
    const char* parent;
    api::FolderChild child;
    cfapi::FileAttribute attrs;
    std::int64_t size;
  };
  const tc cases[] = {
      {"FolderInRootIsReadOnly", "/", Child("Docs", api::kTypeFolder, std::nullopt),
       cfapi::FileAttributeDirectory | cfapi::FileAttributeReadOnly, 0},
      {"FolderInHomeIsPlain", "/home", Child("Docs", api::kTypeFolder, std::nullopt),
       cfapi::FileAttributeDirectory, 0},
      {"FileKeepsItsSize", "/home", Child("a.txt", api::kTypeFile, 4096), 0, 4096},
      {"FileWithoutSizeIsEmpty", "/home", Child("a.txt", api::kTypeFile, std::nullopt), 0, 0},
      {"UnknownTypeIsAFolder", "/home", Child("x", "weird", std::nullopt),
       cfapi::FileAttributeDirectory, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = stage_->folderChildToCfFSMetadata(R(c.parent), c.child);
    EXPECT_EQ(m.BasicInfo.FileAttributes, c.attrs);
    EXPECT_EQ(m.FileSize, c.size);
    EXPECT_EQ(m.BasicInfo.CreationTime, std::chrono::system_clock::time_point(c.child.CreatedAt));
    EXPECT_EQ(m.BasicInfo.LastWriteTime, std::chrono::system_clock::time_point(c.child.ModifiedAt));
    // Access and change times are both taken from the server's modification time.
    EXPECT_EQ(m.BasicInfo.LastAccessTime, m.BasicInfo.LastWriteTime);
    EXPECT_EQ(m.BasicInfo.ChangeTime, m.BasicInfo.LastWriteTime);
  }
}

// A modification time 8000 years after the epoch must come out as time_point::max(), so an
// out-of-range time saturates instead of overflowing.
TEST_F(PlaceholderTest, MetadataHoldsTimesBeyondTheClockRange) {
  auto c = Child("far.txt", api::kTypeFile, 1);
  c.ModifiedAt = api::Time(std::chrono::duration_cast<milliseconds>(std::chrono::years(8000)));
  const auto m = stage_->folderChildToCfFSMetadata(R("/home"), c);
  EXPECT_EQ(m.BasicInfo.LastWriteTime, std::chrono::system_clock::time_point::max());
}

TEST_F(PlaceholderTest, FileBecomesAnInSyncPlaceholderWithoutData) {
  DECISION_NEEDS_CLOUD_FILES();
  // Under an unpinned folder an inheriting item reads as unpinned; one set pinned would not.
  SetPin(Local("/home"), cfapi::CfPinStateUnpinned);
  // An empty (false) error means success. The child's size is 1 byte, but no data is given.
  ASSERT_FALSE(stage_->createPlaceholder(R("/home"), Child("a.txt", api::kTypeFile, 1)));
  const fs::path p = Local("/home/a.txt");
  ASSERT_TRUE(fs::exists(p));
  // The file reports its logical size of 1, while OnDiskDataSize below stays 0: the content is not
  // on disk yet.
  EXPECT_EQ(fs::file_size(p), 1u);
  const auto info = Info(p);
  EXPECT_EQ(IdentityText(info.FileIdentity), "/home/a.txt");
  EXPECT_EQ(info.InSyncState, cfapi::CfInSyncStateInSync);
  EXPECT_EQ(info.PinState, cfapi::CfPinStateUnpinned);
  EXPECT_EQ(info.OnDiskDataSize, 0);
  auto st = dirx::Stat(p.string());
  ASSERT_TRUE(st);
  // Matches the ModifiedAt that Child sets, so the server time reaches the file system.
  EXPECT_EQ(st->ModTime,
            std::chrono::system_clock::time_point(api::Time(milliseconds(1'650'000'000'456))));
}

// A zero-size file is made in sync at once. The captured logs must show no error from opening the
// file or from filling it.
TEST_F(PlaceholderTest, EmptyFileIsFilledAtOnce) {
  DECISION_NEEDS_CLOUD_FILES();
  // Captures log lines for this scope so their messages can be searched.
  scopedCapture logs;
  ASSERT_FALSE(stage_->createPlaceholder(R("/home"), Child("empty.txt", api::kTypeFile, 0)));
  const fs::path p = Local("/home/empty.txt");
  ASSERT_TRUE(fs::exists(p));
  EXPECT_EQ(fs::file_size(p), 0u);
  EXPECT_EQ(Info(p).InSyncState, cfapi::CfInSyncStateInSync);
  EXPECT_TRUE(logs->containing("Error opening file").empty());
  EXPECT_TRUE(logs->containing("Error hydrating empty file").empty());
  // It reads as empty without asking anybody for data.
  EXPECT_EQ(ReadFile(p), "");
}

#ifdef __linux__
// A new file comes out as after the separate steps of setting its pin state and filling an
// empty one: its pin state read back through its folder, an empty file with nothing to fetch,
// and a report of a file with data as written to directory watchers, on which the session checks
// the new file's hydration (a pinned file is fetched). An empty file, which such a check would
// leave as it is, and a folder are not reported.
TEST_F(PlaceholderTest, NewItemsShowTheirPinStateAndFilesReadAsWritten) {
  DECISION_NEEDS_CLOUD_FILES();
  SetPin(Local("/home"), cfapi::CfPinStateUnpinned);
  // Non-blocking, so the read loop below stops once the queued events are drained instead of
  // waiting for more.
  const int ino = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(ino, 0);
  // Only modify and close-after-write events are watched; merely creating an entry produces
  // neither.
  ASSERT_GE(::inotify_add_watch(ino, Local("/home").c_str(), IN_CLOSE_WRITE | IN_MODIFY), 0);
  scopedCapture logs;
  const api::FolderChild children[] = {Child("data.txt", api::kTypeFile, 5),
                                       Child("empty.txt", api::kTypeFile, 0),
                                       Child("docs", api::kTypeFolder, std::nullopt)};
  // createPlaceholders returns one error per child; every one must be empty.
  for (const auto& e : stage_->createPlaceholders(R("/home"), children)) EXPECT_FALSE(e);
  std::set<std::string> written;
  // Aligned so an event header can start at the beginning of the buffer.
  alignas(inotify_event) char buf[8192];
  // read returns -1 (no events left) on the non-blocking descriptor once everything queued has
  // been consumed.
  for (ssize_t n; (n = ::read(ino, buf, sizeof buf)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      inotify_event ev{};
      // Events vary in length: a fixed header followed by ev.len bytes holding a NUL-padded name.
      // The header is copied out rather than cast in place.
      std::memcpy(&ev, buf + at, sizeof ev);
      // The name is NUL-terminated within its ev.len bytes. An event on the watched folder itself
      // has no name.
      const std::string name = ev.len > 0 ? std::string(buf + at + sizeof ev) : "";
      // Only names that exist at this point are kept, so transient entries are ignored.
      if (fs::exists(Local("/home") / name)) written.insert(name);
      // Steps to the next event. A 16-byte header with ev.len 16 moves on by 32 bytes.
      at += static_cast<ssize_t>(sizeof ev + ev.len);
    }
  }
  ::close(ino);
  EXPECT_EQ(written, (std::set<std::string>{"data.txt"}));
  for (const char* name : {"data.txt", "empty.txt", "docs"}) {
    SCOPED_TRACE(name);
    const auto info = Info(Local("/home") / name);
    EXPECT_EQ(info.PinState, cfapi::CfPinStateUnpinned);
    EXPECT_EQ(info.InSyncState, cfapi::CfInSyncStateInSync);
  }
  // One pin-state step for each of the three new items.
  EXPECT_EQ(logs->containing("Setting pin state").size(), 3u);
  // The unpinned data file is reported as written, yet still holds none of its data.
  EXPECT_EQ(Info(Local("/home/data.txt")).OnDiskDataSize, 0);
  EXPECT_EQ(ReadFile(Local("/home/empty.txt")), "");
  EXPECT_TRUE(logs->containing("Error").empty());
}
#endif

TEST_F(PlaceholderTest, HomeFollowsTheUserOptionAndEverythingElseInherits) {
  DECISION_NEEDS_CLOUD_FILES();
  struct tc {
    const char* name;
    bool option;
    const char* parent;
    const char* child;
    cfapi::CfPinState want;
  };
  // Items other than "/home" get no pin of their own, even with the option on. A folder below the
  // unpinned /home reads back as unpinned, because an inheriting item reads as its folder's state.
  const tc cases[] = {
      {"SimilarNameInherits", true, "/", "home2", cfapi::CfPinStateInherit},
      {"OtherTopLevelInherits", true, "/", "trash2", cfapi::CfPinStateInherit},
      {"FolderBelowUnpinnedHomeInherits", true, "/home", "docs", cfapi::CfPinStateUnpinned},
  };
  SetPin(Local("/home"), cfapi::CfPinStateUnpinned);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The option is set to true in every case here, showing that it does not reach these items.
    homePinned_ = c.option;
    ASSERT_FALSE(stage_->createPlaceholder(R(c.parent), Child(c.child, api::kTypeFolder, {})));
    // Joins the child name onto its parent and maps the result to the local path.
    EXPECT_EQ(Info(Local(R(c.parent).Join({c.child}).String())).PinState, c.want);
  }
  // "/home" itself: the option decides.
  for (const bool option : {true, false}) {
    SCOPED_TRACE(option);
    // Removes /home so that each round creates it anew and the option decides its pin.
    fs::remove_all(Local("/home"));
    homePinned_ = option;
    ASSERT_FALSE(stage_->createPlaceholder(R("/"), Child("home", api::kTypeFolder, {})));
    EXPECT_EQ(Info(Local("/home")).PinState,
              option ? cfapi::CfPinStatePinned : cfapi::CfPinStateUnpinned);
    // The recreated /home is still a directory.
    EXPECT_NE(fileattr::Get(Local("/home").string()).value_or(0) & fileattr::kDirectory, 0u);
  }
}

// A child with an id is stored under the id plus its own extension: "report.pdf" with id "42"
// becomes "42.pdf". That new name is also its identity.
TEST_F(PlaceholderTest, RecordWithIdIsNamedAfterIdAndExtension) {
  DECISION_NEEDS_CLOUD_FILES();
  ASSERT_FALSE(
      stage_->createPlaceholder(R("/shares"), Child("report.pdf", api::kTypeFile, 3, "42")));
  const fs::path p = Local("/shares/42.pdf");
  ASSERT_TRUE(fs::exists(p));
  EXPECT_FALSE(fs::exists(Local("/shares/report.pdf")));
  EXPECT_EQ(IdentityText(Info(p).FileIdentity), "/shares/42.pdf");
}

// An existing local file makes createPlaceholder fail and is left with its content untouched.
TEST_F(PlaceholderTest, ExistingNameFailsWithTheLayersError) {
  DECISION_NEEDS_CLOUD_FILES();
  WriteFile(Local("/home/a.txt"), "mine");
  EXPECT_TRUE(stage_->createPlaceholder(R("/home"), Child("a.txt", api::kTypeFile, 1)));
  EXPECT_EQ(ReadFile(Local("/home/a.txt")), "mine");
}

// One call makes a whole list. A name taken after the folder was read (by a file, a folder or a
// link) fails alone and keeps what stands there; every entry reported made stands under its name
// as an in-sync placeholder with its identity, before and after the taken one.
TEST_F(PlaceholderTest, NameTakenBeforeTheCallFailsAloneAndEveryEntryReportedMadeIsThere) {
  DECISION_NEEDS_CLOUD_FILES();
  struct tc {
    std::string folder;
    std::function<void(const fs::path&)> take;
    std::function<void(const fs::path&)> stillThere;
  };
  // Each case names a folder, a way to take "b.txt" before the call, and a check that what was
  // placed there survived.
  std::vector<tc> cases = {
      {"/home/file", [](const fs::path& p) { WriteFile(p, "mine"); },
       [](const fs::path& p) { EXPECT_EQ(ReadFile(p), "mine"); }},
      {"/home/folder",
       [](const fs::path& p) {
         fs::create_directory(p);
         WriteFile(p / "inside.txt", "kept");
       },
       [](const fs::path& p) { EXPECT_EQ(ReadFile(p / "inside.txt"), "kept"); }},
  };
#ifdef __linux__
  // The symbolic-link case runs only on Linux.
  cases.push_back({"/home/link", [](const fs::path& p) { fs::create_symlink("elsewhere.txt", p); },
                   [](const fs::path& p) {
                     EXPECT_TRUE(fs::is_symlink(p));
                     EXPECT_EQ(fs::read_symlink(p), "elsewhere.txt");
                   }});
#endif
  for (const tc& c : cases) {
    SCOPED_TRACE(c.folder);
    fs::create_directory(Local(c.folder));
    // Takes "b.txt" after the listing is built but before the call.
    c.take(Local(c.folder + "/b.txt"));
    const std::vector<api::FolderChild> children = {
        Child("a.txt", api::kTypeFile, 5), Child("b.txt", api::kTypeFile, 3),
        Child("c.txt", api::kTypeFile, 0), Child("d", api::kTypeFolder, std::nullopt)};
    scopedCapture logs;
    const std::vector<errorx::Error> errs = stage_->createPlaceholders(R(c.folder), children);
    // Errors come back in the same order as the children, one each.
    ASSERT_EQ(errs.size(), children.size());
    // Index 1 is "b.txt", the taken name.
    EXPECT_TRUE(errs[1]);
    c.stillThere(Local(c.folder + "/b.txt"));
    for (std::size_t i : {0u, 2u, 3u}) {
      const std::string rel = c.folder + "/" + children[i].Name;
      SCOPED_TRACE(rel);
      EXPECT_FALSE(errs[i]) << errs[i].Message();
      // Uses symlink_status so that the entry itself must exist, without following a link.
      ASSERT_TRUE(fs::exists(fs::symlink_status(Local(rel))));
      const auto info = Info(Local(rel));
      EXPECT_EQ(info.InSyncState, cfapi::CfInSyncStateInSync);
      EXPECT_EQ(IdentityText(info.FileIdentity), rel);
    }
    // Three items were made, so there is one pin-state step each; the taken "b.txt" gets none.
    EXPECT_EQ(logs->containing("Setting pin state").size(), 3u);
  }
}

TEST_F(PlaceholderTest, ConvertedItemTakesItsPinStateFromItsFolder) {
  DECISION_NEEDS_CLOUD_FILES();
  struct tc {
    const char* name;
    std::optional<cfapi::CfPinState> folderPin;  // none: the item sits directly below "/"
    cfapi::CfPinState want;
  };
  // An unpinned folder keeps the item unpinned. A pinned folder, an inheriting folder and a
  // top-level position all yield pinned in these cases.
  const tc cases[] = {
      {"UnpinnedFolderKeepsItUnpinned", cfapi::CfPinStateUnpinned, cfapi::CfPinStateUnpinned},
      {"PinnedFolderPinsIt", cfapi::CfPinStatePinned, cfapi::CfPinStatePinned},
      {"InheritingFolderPinsIt", cfapi::CfPinStateInherit, cfapi::CfPinStatePinned},
      {"TopLevelIsPinned", std::nullopt, cfapi::CfPinStatePinned},
  };
  // The counter gives every case its own folder (f1 to f3) or top-level file (top4), so cases do
  // not collide.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string item;
    if (c.folderPin) {
      const std::string folder = "f" + std::to_string(++n);
      ASSERT_FALSE(stage_->createPlaceholder(R("/home"), Child(folder, api::kTypeFolder, {})));
      SetPin(Local("/home/" + folder), *c.folderPin);
      item = "/home/" + folder + "/new.txt";
    } else {
      item = "/top" + std::to_string(++n) + ".txt";
    }
    WriteFile(Local(item), "content");
    // The item is made read-only first; the conversion is expected to clear that attribute.
    ASSERT_TRUE(fileattr::Set(Local(item).string(), fileattr::kReadOnly));
    ASSERT_FALSE(stage_->convertToPlaceholder(R(item), false));
    const auto info = Info(Local(item));
    EXPECT_EQ(info.PinState, c.want);
    // A converted local item is not in sync, since its content has not been uploaded.
    EXPECT_EQ(info.InSyncState, cfapi::CfInSyncStateNotInSync);
    EXPECT_EQ(fileattr::Get(Local(item).string()).value_or(0) & fileattr::kReadOnly, 0u);
    EXPECT_EQ(ReadFile(Local(item)), "content");
  }
}

// Converting an existing placeholder clears its in-sync state but keeps its pin and identity.
// markInSync afterwards sets it back to in sync.
TEST_F(PlaceholderTest, ConvertingAPlaceholderClearsInSyncAndKeepsItsPin) {
  DECISION_NEEDS_CLOUD_FILES();
  ASSERT_FALSE(stage_->createPlaceholder(R("/home"), Child("a.txt", api::kTypeFile, 0)));
  SetPin(Local("/home/a.txt"), cfapi::CfPinStateUnpinned);
  ASSERT_EQ(Info(Local("/home/a.txt")).InSyncState, cfapi::CfInSyncStateInSync);
  ASSERT_FALSE(stage_->convertToPlaceholder(R("/home/a.txt"), false));
  const auto info = Info(Local("/home/a.txt"));
  EXPECT_EQ(info.InSyncState, cfapi::CfInSyncStateNotInSync);
  EXPECT_EQ(info.PinState, cfapi::CfPinStateUnpinned);
  EXPECT_EQ(IdentityText(info.FileIdentity), "/home/a.txt");

  ASSERT_FALSE(stage_->markInSync(R("/home/a.txt").ToLocalPath(), false));
  EXPECT_EQ(Info(Local("/home/a.txt")).InSyncState, cfapi::CfInSyncStateInSync);
}

// A new local folder holding a new folder: the inner one may come up before its folder has been
// made a placeholder. The attempt must fail without touching the item, so that the next attempt,
// after the folder's own conversion, converts it and gives it its pin state; a half-done
// conversion would leave it a placeholder whose pin state nothing sets any more.
TEST_F(PlaceholderTest, ConvertWaitsForItsFolderToBeAPlaceholder) {
  DECISION_NEEDS_CLOUD_FILES();
  // Runs once with a file and once with a folder as the inner item.
  for (const bool isDir : {false, true}) {
    SCOPED_TRACE(isDir);
    const std::string folder = isDir ? "/home/New folder" : "/home/Other folder";
    const std::string item = folder + "/inner";
    if (isDir) {
      fs::create_directories(Local(item));
    } else {
      fs::create_directories(Local(folder));
      WriteFile(Local(item), "deep\n");
    }

    // Fails because the folder is not yet a placeholder, and the message names that folder.
    auto err = stage_->convertToPlaceholder(R(item), isDir);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("could not get parent pin state on convert for " + folder),
              std::string::npos)
        << err.Message();
    {
      // The item must still not be a placeholder, so the retry below starts from an untouched
      // item.
      auto h = cfapi::OpenFileForCfGetPlaceholderInfo(Local(item).string());
      ASSERT_TRUE(h);
      EXPECT_FALSE(cfapi::CfGetPlaceholderInfo(h->Get())) << "converted before its folder";
    }

    // The folder is converted and given a pin; the retry then converts the item and gives it the
    // folder's pin.
    ASSERT_FALSE(stage_->convertToPlaceholder(R(folder), true));
    SetPin(Local(folder), cfapi::CfPinStateUnpinned);
    ASSERT_FALSE(stage_->convertToPlaceholder(R(item), isDir));
    EXPECT_EQ(Info(Local(item)).PinState, cfapi::CfPinStateUnpinned);
  }
}

// Both calls return an error for an item that does not exist.
TEST_F(PlaceholderTest, ConvertAndMarkFailOnAMissingItem) {
  DECISION_NEEDS_CLOUD_FILES();
  EXPECT_TRUE(stage_->convertToPlaceholder(R("/home/none.txt"), false));
  EXPECT_TRUE(stage_->markInSync(R("/home/none.txt").ToLocalPath(), false));
}

// getParentPinState fails for a folder that is not a placeholder, returns pinned for /home, and
// reports a failed open for a missing path.
TEST_F(PlaceholderTest, ParentPinStateOfAPlainFolderIsAnError) {
  DECISION_NEEDS_CLOUD_FILES();
  fs::create_directories(Local("/home/plain"));
  auto pin = stage_->getParentPinState(R("/home/plain"));
  ASSERT_FALSE(pin);
  EXPECT_NE(pin.error().Message().find("could not get pin state for parent /home/plain"),
            std::string::npos)
      << pin.error().Message();
  EXPECT_EQ(stage_->getParentPinState(R("/home")).value_or(0), cfapi::CfPinStatePinned);
  auto missing = stage_->getParentPinState(R("/home/none"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("could not open parent to check pin state"),
            std::string::npos);
}

}  // namespace
}  // namespace decision::testing
