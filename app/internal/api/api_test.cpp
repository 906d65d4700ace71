/*
 * Integration tests of api::Handle against a development server that each test starts; the tests
 * are skipped when no server is available. The fixture builds a handle whose token source returns
 * token_ and records every refresh flag under mu_. The fixture also shares the HTTP client with
 * the test, so request counts can be read. Tests act through the handle and check both the results
 * and the server's journal of received requests, usually its last entry. NamedFile and ResizedFile
 * take the place of local files when a test needs a name the platform cannot hold, or a size that
 * changes during an upload.
 */
#include "app/internal/api/api.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
// windows.h names CreateDirectoryW CreateDirectory by a macro, which would rename the method.
#undef CreateDirectory
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/config/config.h"
#include "tools/testkit/remote.h"
#include "tools/testkit/testkit.h"

namespace api {
namespace {

// The listing of a folder item; a failure (and no children) for a file.
std::vector<FolderChild> ChildrenOf(const IFileSystemItem& item) {
  // ADD_FAILURE does not stop the test, so a caller continues with an empty list and fails on its
  // own size check.
  const Folder* folder = item.AsFolder();
  if (folder == nullptr) {
    ADD_FAILURE() << "not a folder";
    return {};
  }
  return folder->Children;
}

namespace fs = std::filesystem;

// Paths hold UTF-8 here; std::filesystem would read a narrow string in the ANSI code page on
// Windows.
fs::path U8(const std::string& s) {
  // Building the path from a u8string makes the bytes count as UTF-8 on every platform.
  return fs::path(std::u8string(s.begin(), s.end()));
}
std::string Utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// Sets the modification time of path, to the nanosecond where the file system keeps it.
bool SetModTime(const std::string& path, std::chrono::sys_seconds when, long nanos) {
#ifdef _WIN32
  // 100-nanosecond intervals since 1601-01-01.
  constexpr std::int64_t kUnixEpochInFileTime = 116444736000000000;
  // The seconds are scaled to 100 ns ticks, and the nanoseconds are divided by 100. For example,
  // 250000000 ns adds 2,500,000 ticks, and any remainder below 100 ns is dropped.
  const std::int64_t ticks =
      kUnixEpochInFileTime + when.time_since_epoch().count() * 10'000'000 + nanos / 100;
  // FILETIME holds the tick count split into its low and high 32 bits.
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  // SetFileTime needs only FILE_WRITE_ATTRIBUTES; the share flags allow for other open handles to
  // the same file.
  HANDLE h =
      CreateFileW(U8(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // The last-access and last-write times are both set, and the creation time is left unchanged.
  const bool ok = SetFileTime(h, nullptr, &ft, &ft);
  CloseHandle(h);
  return ok;
#else
  timespec times[2];
  // The first entry is the access time and the second the modification time; both get the same
  // value.
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(when.time_since_epoch().count());
  times[0].tv_nsec = times[1].tv_nsec = nanos;
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
#endif
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::RemoteDevServer::Available()) {
      GTEST_SKIP() << "no development server beside this program (scripts/with-devserver)";
    }
    dir_ = tmp_.Path();
    fs::create_directories(dir_ / "local");
    auto s = testkit::RemoteDevServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    client_ = server_->NewClient();
    // The token source reads token_ and records each refresh flag under mu_. token_ is assigned
    // just below, after New but before any request is made.
    handle_ = New({.host = server_->Host(),
                   .getAccessToken = [this](const contextx::Sync&,
                                            bool refresh) -> errorx::Result<std::string> {
                     std::lock_guard lock(mu_);
                     refreshes_.push_back(refresh);
                     return token_;
                   },
                   .client = client_});
    token_ = server_->Token();
    std::tie(ctx_, stop_) = contextx::New();
  }
  void TearDown() override {
    // The context is stopped before the handle and server are destroyed, so that nothing is left
    // waiting on them.
    if (stop_) stop_();
    handle_.reset();
    server_.reset();
  }

  std::string LocalFile(const std::string& name, const std::string& content) {
    auto p = dir_ / "local" / U8(name);
    // Binary mode writes the content byte for byte, so sizes and etags match the string exactly.
    std::ofstream(p, std::ios::binary) << content;
    return Utf8(p);
  }
  errorx::Result<std::string> Upload(const std::string& remote, const std::string& content,
                                     const std::string& localName = "f.bin",
                                     ProgressCallback progress = nullptr) {
    auto file = OpenFile(LocalFile(localName, content));
    if (!file) return errorx::Fail(file.error());
    return handle_->UploadFile(ctx_, remote, **file, std::move(progress));
  }
  // Reads until a read returns 0 bytes; any read error fails the whole result instead of returning
  // a partial body.
  static errorx::Result<std::string> ReadBody(httpx::ResponseBody& body) {
    std::string out;
    std::array<std::byte, 8192> buf;
    while (true) {
      auto n = body.Read(buf);
      if (!n) return errorx::Fail(n.error());
      if (*n == 0) return out;
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }
  std::vector<bool> Refreshes() {
    std::lock_guard lock(mu_);
    return refreshes_;
  }
  // Returns the most recent request the server received. An empty journal is recorded as a failure
  // and yields an empty entry.
  devserver::JournalEntry Last() {
    auto entries = server_->Journal();
    EXPECT_TRUE(entries) << entries.error().Message();
    if (!entries || entries->empty()) {
      ADD_FAILURE() << "no request in the journal";
      return {};
    }
    return entries->back();
  }

  testkit::TempDir tmp_{"api_test"};
  fs::path dir_;
  std::unique_ptr<testkit::RemoteDevServer> server_;
  std::shared_ptr<httpx::Client> client_;
  std::unique_ptr<Handle> handle_;
  contextx::Sync ctx_;
  contextx::StopFunc stop_;
  std::mutex mu_;
  // Tests change it only before requests run; during requests it is read under mu_.
  std::string token_;            // guarded by mu_ once requests run
  std::vector<bool> refreshes_;  // guarded by mu_
};

// The remote name holds a space and a "#", which must reach the server as %20 and %23.
TEST_F(ApiTest, UploadsListsAndDownloadsUnderAnEscapedPath) {
  ASSERT_TRUE(handle_->CreateDirectory(ctx_, "/home/docs"));
  EXPECT_EQ(Last().uploadJson, R"({"type": "folder"})");

  const std::string content = "hello, file API";
  std::atomic<std::uint64_t> lastProgress{0};
  auto etag = Upload("/home/docs/My File #1.txt", content, "My File #1.txt",
                     [&](std::uint64_t n) { lastProgress = n; });
  ASSERT_TRUE(etag) << etag.error().Message();
  EXPECT_EQ(*etag, "b1b035fea1db21b63542c9de2d74012f");
  // The final progress value is the whole file, 15 bytes.
  EXPECT_EQ(lastProgress.load(), content.size());

  auto post = Last();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/oskel/v1/files/home/docs/My%20File%20%231.txt");
  EXPECT_EQ(post.userAgents, std::vector<std::string>{commonconfig::UserAgent()});
  // An upload declares its length, so it has a Content-Length and no chunked transfer encoding.
  EXPECT_EQ(post.transferEncoding, "");
  EXPECT_FALSE(post.contentLength.empty());
  EXPECT_TRUE(post.uploadJson.starts_with(R"({"type":"file","size":15,"modifiedAt":")"))
      << post.uploadJson;
  EXPECT_EQ(post.uploadFilename, "My File #1.txt");

  auto listing = handle_->GetMetadata(ctx_, "/home/docs/");
  ASSERT_TRUE(listing) << listing.error().Message();
  ASSERT_NE(listing->AsFolder(), nullptr);
  const auto& children = ChildrenOf(*listing);
  ASSERT_EQ(children.size(), 1U);
  EXPECT_EQ(children[0].Name, "My File #1.txt");
  EXPECT_EQ(children[0].Size, content.size());
  EXPECT_EQ(children[0].Etag, *etag);

  auto body = handle_->DownloadFile(ctx_, "/home/docs/My File #1.txt", 0, 0);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(ReadBody(**body).value_or("<error>"), content);
}

TEST_F(ApiTest, UploadOfAnExistingFileFallsBackToReplace) {
  ASSERT_TRUE(Upload("/home/r.txt", "one"));
  // Clearing the journal leaves only the two requests of the second upload: the POST that fails on
  // the existing file, then the PUT.
  ASSERT_FALSE(server_->ClearJournal());
  auto etag = Upload("/home/r.txt", "two");
  ASSERT_TRUE(etag) << etag.error().Message();
  EXPECT_EQ(*etag, "b8a9f715dbb64fd5c56e7783c6820a61");  // MD5 of "two"
  auto journal = server_->Journal();
  ASSERT_TRUE(journal) << journal.error().Message();
  const auto& entries = *journal;
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0].method, "POST");
  EXPECT_EQ(entries[1].method, "PUT");
  EXPECT_TRUE(entries[1].uploadJson.starts_with(R"({"size":3,"modifiedAt":")"))
      << entries[1].uploadJson;
  auto meta = handle_->GetMetadata(ctx_, "/home");
  ASSERT_TRUE(meta);
  EXPECT_EQ(ChildrenOf(*meta).at(0).Etag, *etag);
}

TEST_F(ApiTest, DownloadsTheRequestedRange) {
  std::string content;
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  ASSERT_TRUE(Upload("/home/range.bin", content));
  struct Case {
    const char* name;
    std::int64_t offset, length;
    std::string range;
    std::string want;
  };
  // Lengths of 0 and -1 both read to the end. Offset 999 with length 1 is the last of the 1000
  // bytes.
  const Case cases[] = {
      {"Bounded", 100, 50, "bytes=100-149", content.substr(100, 50)},
      {"OpenEnded", 100, 0, "bytes=100-", content.substr(100)},
      {"Whole", 0, -1, "bytes=0-", content},
      {"LastByte", 999, 1, "bytes=999-999", content.substr(999)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = handle_->DownloadFile(ctx_, "/home/range.bin", c.offset, c.length);
    ASSERT_TRUE(body) << body.error().Message();
    EXPECT_EQ(ReadBody(**body).value_or("<error>"), c.want);
    EXPECT_EQ(Last().range, c.range);
    EXPECT_EQ(Last().target, "/oskel/v1/files/home/range.bin?download=true");
  }
  // A download of a missing item reports "Bad status 404", not ErrFileNotFound as GetMetadata
  // would.
  auto missing = handle_->DownloadFile(ctx_, "/home/none", 0, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "Bad status 404");
}

TEST_F(ApiTest, A401IsRetriedOnceWithARefreshedToken) {
  // The server answers the next request once with 401, so the client makes two token requests:
  // refresh false, then true.
  ASSERT_FALSE(server_->UnauthorizedNext(1));
  ASSERT_TRUE(handle_->GetMetadata(ctx_, "/home"));
  EXPECT_EQ(Refreshes(), (std::vector<bool>{false, true}));

  // An upload is sent again from its first byte: the etag covers the content once.
  refreshes_.clear();
  ASSERT_FALSE(server_->UnauthorizedNext(1));
  auto etag = Upload("/home/again.txt", "hello");
  ASSERT_TRUE(etag) << etag.error().Message();
  EXPECT_EQ(*etag, "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ(Refreshes(), (std::vector<bool>{false, true}));
}

TEST_F(ApiTest, Consecutive401sEndInBadStatus) {
  // Every token is refused, so the request goes out 1 + kMaxUnauthorizedRetries times, which is
  // four, and the journal holds four entries.
  token_ = "wrong";
  ASSERT_FALSE(server_->ClearJournal());
  auto meta = handle_->GetMetadata(ctx_, "/home");
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().Message(), "Bad status 401");
  std::vector<bool> want{false};
  want.insert(want.end(), kMaxUnauthorizedRetries, true);
  EXPECT_EQ(Refreshes(), want);
  auto journal = server_->Journal();
  ASSERT_TRUE(journal) << journal.error().Message();
  EXPECT_EQ(journal->size(), want.size());
}

TEST_F(ApiTest, DeleteMovesToTheTrashAndDeletesForGoodInside) {
  ASSERT_TRUE(handle_->CreateDirectory(ctx_, "/home/a"));
  ASSERT_TRUE(Upload("/home/a/x.txt", "x"));
  ASSERT_TRUE(handle_->DeleteItem(ctx_, "/home/a"));
  auto patch = Last();
  EXPECT_EQ(patch.method, "PATCH");
  EXPECT_EQ(patch.target, "/oskel/v1/files/home/a");
  // The move into the trash is a PATCH whose payload keeps the name empty.
  EXPECT_EQ(patch.body, R"({"path":"/trash","name":""})");
  EXPECT_EQ(patch.contentType, "");
  // The unsized JSON body is sent chunked and without a Content-Type.
  EXPECT_EQ(patch.transferEncoding, "chunked");

  EXPECT_TRUE(errorx::Is(handle_->GetMetadata(ctx_, "/home/a").error(), ErrFileNotFound));
  auto trash = handle_->GetMetadata(ctx_, "/trash");
  ASSERT_TRUE(trash);
  ASSERT_EQ(ChildrenOf(*trash).size(), 1U);
  EXPECT_EQ(ChildrenOf(*trash)[0].OldPath, "/home/a");
  // The server lists the trashed folder's content; the client shows folders in the trash empty.
  auto inTrash = handle_->GetMetadata(ctx_, "/trash/a");
  ASSERT_TRUE(inTrash);
  EXPECT_TRUE(ChildrenOf(*inTrash).empty());

  ASSERT_TRUE(handle_->DeleteItem(ctx_, "/trash/a"));
  EXPECT_EQ(Last().method, "DELETE");
  EXPECT_TRUE(errorx::Is(handle_->GetMetadata(ctx_, "/trash/a").error(), ErrFileNotFound));
  // Deleting what is gone already counts as done.
  EXPECT_TRUE(handle_->DeleteItem(ctx_, "/trash/a"));
}

TEST_F(ApiTest, MovesAndRenames) {
  ASSERT_TRUE(handle_->CreateDirectory(ctx_, "/home/d"));
  ASSERT_TRUE(Upload("/home/a.txt", "a"));
  ASSERT_TRUE(handle_->MoveRenameTo(ctx_, "/home/a.txt", "", "b.txt"));
  // An empty new name keeps "b.txt", and the doubled and trailing slashes of the parent are
  // cleaned away.
  ASSERT_TRUE(handle_->MoveRenameTo(ctx_, "/home/b.txt", "/home//d/", ""));
  EXPECT_EQ(Last().body, R"({"path":"/home/d","name":""})");
  auto d = handle_->GetMetadata(ctx_, "/home/d");
  ASSERT_TRUE(d);
  ASSERT_EQ(ChildrenOf(*d).size(), 1U);
  EXPECT_EQ(ChildrenOf(*d)[0].Name, "b.txt");
  ASSERT_TRUE(Upload("/home/c.txt", "c"));
  auto clash = handle_->MoveRenameTo(ctx_, "/home/c.txt", "/home/d", "b.txt");
  ASSERT_FALSE(clash);
  // Moving onto an existing name is refused with 409.
  EXPECT_EQ(clash.error().Message(), "Bad status 409");
}

TEST_F(ApiTest, SharedEntriesAreAddressedByTheirIds) {
  // The share with id "3f2a" and name "Project.pdf" shows up locally as "3f2a.pdf": its id plus
  // the extension of its name.
  ASSERT_FALSE(server_->AddShare(
      {.id = "3f2a", .name = "Project.pdf", .folder = true, .readOnly = false, .content = ""}));
  ASSERT_FALSE(server_->AddShare(
      {.id = "ro1", .name = "Fixed", .folder = true, .readOnly = true, .content = ""}));
  auto shares = handle_->GetMetadata(ctx_, "/shares");
  ASSERT_TRUE(shares);
  const auto& children = ChildrenOf(*shares);
  ASSERT_EQ(children.size(), 2U);
  EXPECT_EQ(children[0].GetLocalName(), "3f2a.pdf");

  ASSERT_TRUE(Upload("/shares/3f2a.pdf/doc.txt", "shared"));
  // The local name of the share goes out as the bare id, so "/shares/3f2a.pdf/doc.txt" targets
  // "/shares/3f2a/doc.txt".
  EXPECT_EQ(Last().target, "/oskel/v1/files/shares/3f2a/doc.txt");
  auto entry = handle_->GetMetadata(ctx_, "/shares/3f2a.pdf");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Base().Name, "Project.pdf");
  ASSERT_EQ(ChildrenOf(*entry).size(), 1U);

  // Writing into the read-only share is refused with 403.
  auto refused = Upload("/shares/ro1/doc.txt", "no");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Bad status 403");
}

TEST_F(ApiTest, ReportsStatusAndDecodingErrors) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"ServerError", 503, "", "Bad status 503"},
      {"TypeMissing", 200, R"({"name":"home"})",
       "error decoding metadata: \"type\" missing or not a string"},
      {"TypeNotString", 200, R"({"name":"home","type":7})",
       "error decoding metadata: \"type\" missing or not a string"},
      {"NotJson", 200, "<html>", "error decoding metadata: invalid JSON"},
      {"BadChild", 200, R"({"type":"folder","children":[{"name":1}]})",
       "error decoding metadata: error decoding member \"name\": expected string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's next answer for "/home" is this status and body, once. Every decoding error is
    // prefixed with "error decoding metadata: ".
    ASSERT_FALSE(server_->FailNext("/home", c.status, 1, c.body));
    auto meta = handle_->GetMetadata(ctx_, "/home");
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error().Message(), c.want);
  }
}

// A file that reads as content and whose Stat gives the name a local file of this platform may
// not be able to carry.
class NamedFile : public File {
 public:
  NamedFile(std::string name, std::string content)
      : name_(std::move(name)), content_(std::move(content)) {}
  errorx::Result<std::size_t> Read(std::span<std::byte> out) override {
    // pos_ never goes past the content's size, so the subtraction cannot wrap around and a read at
    // the end returns 0.
    std::size_t n = std::min(out.size(), content_.size() - pos_);
    std::memcpy(out.data(), content_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  errorx::Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    // Only a rewind to the start is supported, which is the only seek UploadFile makes before its
    // PUT.
    if (offset != 0 || whence != SEEK_SET) return errorx::Fail(errorx::New("rewind only"));
    pos_ = 0;
    return 0;
  }
  // A zero Instant is used as the modification time; it is within the range the upload accepts.
  errorx::Result<Info> Stat() override { return Info{name_, content_.size(), Instant{}}; }

 private:
  std::string name_;
  std::string content_;
  std::size_t pos_ = 0;
};

TEST_F(ApiTest, AFileNameCannotAddHeadersOrParts) {
  // The name holds quotes, CR LF pairs and a backslash, which could end the filename parameter and
  // start a header or a new part.
  const std::string hostile = "x\"; name=\"json\r\nX-Injected: 1\r\n\r\n{}\\.txt";
#ifdef _WIN32
  // Windows file names cannot hold quotes or line breaks; the name comes from the file's Stat.
  NamedFile file(hostile, "payload");
  auto etag = handle_->UploadFile(ctx_, "/home/safe.txt", file, nullptr);
#else
  // Everything but "/" is allowed in a local file name.
  auto etag = Upload("/home/safe.txt", "payload", hostile);
#endif
  ASSERT_TRUE(etag) << etag.error().Message();
  auto post = Last();
  // The filename the server received must contain no CR, LF or quote.
  EXPECT_EQ(post.uploadFilename.find_first_of("\r\n\""), std::string::npos) << post.uploadFilename;
  EXPECT_TRUE(post.uploadJson.starts_with(R"({"type":"file")"));
}

TEST_F(ApiTest, CancellationStopsEachKindOfTransferPromptly) {
  // 8 << 20 is 8,388,608 bytes, large enough that a download is still underway after its first
  // 4096-byte read.
  std::string big(8 << 20, 'z');
  ASSERT_TRUE(Upload("/home/big.bin", big));
  // Each case runs on a worker; `started` tells the test where to cancel, and `cancelled`
  // returns once it has. The work done after the cancel is bounded: no further request is sent
  // (an upload does not go on to its replacement), and a download reads no further byte.
  struct Case {
    const char* name;
    bool hang;
    std::function<errorx::Error(const contextx::Sync&, std::function<void()> started,
                                std::function<void()> cancelled, std::uint64_t* bytesAfter)>
        run;
  };
  const Case cases[] = {
      {"MetadataWhileTheServerIsSilent", true,
       [&](const contextx::Sync& ctx, auto, auto, std::uint64_t*) {
         return handle_->GetMetadata(ctx, "/home").error();
       }},
      {"UploadWhileTheServerIsSilent", true,
       [&](const contextx::Sync& ctx, auto, auto, std::uint64_t*) {
         auto file = OpenFile(LocalFile("up.bin", big));
         return handle_->UploadFile(ctx, "/home/up.bin", **file, nullptr).error();
       }},
      {"DownloadMidBody", false,
       [&](const contextx::Sync& ctx, std::function<void()> started,
           std::function<void()> cancelled, std::uint64_t* bytesAfter) {
         auto body = handle_->DownloadFile(ctx, "/home/big.bin", 0, 0);
         if (!body) return body.error();
         std::array<std::byte, 4096> buf;
         if (!(*body)->Read(buf)) return errorx::New("first read failed");
         started();
         cancelled();
         while (true) {
           auto n = (*body)->Read(buf);
           if (!n) return n.error();
           if (*n == 0) return errorx::New("download completed despite cancellation");
           *bytesAfter += *n;
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the hang cases the server holds the request without answering, so the cancel arrives
    // while the request waits.
    if (c.hang) {
      ASSERT_FALSE(server_->Hang());
    }
    const auto requestsBefore = client_->GetStats().requests;
    auto [ctx, cancel] = ctx_.WithCancel();
    auto started = chanx::Chan<chanx::Unit>::Make(1);
    auto cancelled = chanx::Chan<chanx::Unit>::Make(1);
    errorx::Error err;
    std::uint64_t bytesAfter = 0;
    // The worker gets its own copy of the cancellable context.
    std::thread worker([&, cctx = ctx] {
      err = c.run(
          cctx, [&] { started.Send({}); }, [&] { cancelled.Recv(); }, &bytesAfter);
    });
    if (c.hang) {
      // WaitHeld(1) returns once the server holds one request; in the download case, the worker
      // signals after its first read instead.
      ASSERT_FALSE(server_->WaitHeld(1));
    } else {
      started.Recv();
    }
    cancel();
    // The download reads again only after cancel() has run, so bytesAfter counts bytes received
    // after the cancel.
    cancelled.Send({});
    worker.join();
    // Each case makes exactly one request; a second request would mean the upload went on to its
    // PUT.
    EXPECT_EQ(client_->GetStats().requests, requestsBefore + 1);
    ASSERT_FALSE(server_->Resume());
    // Letting held requests go, and waiting until none remain, keeps the next case from seeing
    // them.
    ASSERT_FALSE(server_->WaitNoneHeld());
    EXPECT_TRUE(errorx::Is(err, contextx::ErrCanceled)) << err.Message();
    EXPECT_EQ(bytesAfter, 0U);
  }
}

TEST_F(ApiTest, UploadReadsTheOpenFileWhateverItsNameAndWhereverItWent) {
  // A name outside ASCII, and the file renamed away after it was opened (which other programs
  // may do while it is read): size, time and bytes all come from the open file.
  const std::string name =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE2\x82\xAC \xE6\x97\xA5.txt";
  const std::string content = "content of a renamed file";
  auto file = OpenFile(LocalFile(name, content));
  ASSERT_TRUE(file) << file.error().Message();
  // The file is renamed while it is open, so the upload must take its name, size and bytes from
  // the open file rather than from the path.
  fs::rename(dir_ / "local" / U8(name), dir_ / "local" / "elsewhere.txt");
  auto etag = handle_->UploadFile(ctx_, "/home/up.txt", **file, nullptr);
  ASSERT_TRUE(etag) << etag.error().Message();
  EXPECT_EQ(*etag, "545bd21e1b783c86f3f18daf97486e81");
  auto post = Last();
  EXPECT_EQ(post.uploadFilename, name);
  // 25 is the byte length of the content string.
  EXPECT_TRUE(post.uploadJson.starts_with(R"({"type":"file","size":25,)")) << post.uploadJson;
}

TEST_F(ApiTest, UploadsAFileFromALongNonAsciiPath) {
  // Past Windows' MAX_PATH (260 units) in folders and a name outside ASCII: the upload reads the
  // file and sends its own name.
  auto folder = testkit::MakeFolderOfLength(dir_, 400);
  ASSERT_TRUE(folder) << folder.error().Message();
  const std::string name = testkit::LongName(60, ".txt");
  const std::string path = *folder + static_cast<char>(fs::path::preferred_separator) + name;
  ASSERT_FALSE(testkit::WriteWholeFile(path, "content of a renamed file"));
  auto file = OpenFile(path);
  ASSERT_TRUE(file) << file.error().Message();
  auto etag = handle_->UploadFile(ctx_, "/home/long.txt", **file, nullptr);
  ASSERT_TRUE(etag) << etag.error().Message();
  // The content is the same as in the previous test, so the etag is the same too.
  EXPECT_EQ(*etag, "545bd21e1b783c86f3f18daf97486e81");  // MD5 of the bytes the server received
  auto post = Last();
  EXPECT_EQ(post.uploadFilename, name);
  EXPECT_TRUE(post.uploadJson.starts_with(R"({"type":"file","size":25,)")) << post.uploadJson;
}

TEST_F(ApiTest, UploadSendsModificationTimesAfter2262Exactly) {
  using namespace std::chrono;
  // Past the reach of a 64-bit nanosecond count, within what ext4 (up to 2446) and NTFS store.
  const sys_seconds when = sys_days(year(2400) / 7 / 1) + 12h;
  const auto path = LocalFile("future.txt", "x");
  ASSERT_TRUE(SetModTime(path, when, 250000000));
  auto file = OpenFile(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE(handle_->UploadFile(ctx_, "/home/future.txt", **file, nullptr));
  const std::string json = Last().uploadJson;
  const std::string key = R"("modifiedAt":")";
  auto start = json.find(key);
  ASSERT_NE(start, std::string::npos) << json;
  start += key.size();
  // Takes the value between the "modifiedAt" key and the next quote, then parses it back.
  auto sent = ParseRFC3339(json.substr(start, json.find('"', start) - start));
  ASSERT_TRUE(sent) << json;
  EXPECT_EQ(sent->seconds, when) << json;
  EXPECT_EQ(sent->nanos, 250000000) << json;
}

// A file whose Stat reports one size and whose reads give another, as when the file is written
// to while it is uploaded.
class ResizedFile : public File {
 public:
  // statSize is the size Stat reports, and content is what the reads return.
  ResizedFile(std::uint64_t statSize, std::string content)
      : statSize_(statSize), content_(std::move(content)) {}
  errorx::Result<std::size_t> Read(std::span<std::byte> out) override {
    std::size_t n = std::min(out.size(), content_.size() - pos_);
    std::memcpy(out.data(), content_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  errorx::Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    if (offset != 0 || whence != SEEK_SET) return errorx::Fail(errorx::New("rewind only"));
    pos_ = 0;
    return 0;
  }
  errorx::Result<Info> Stat() override { return Info{"grown.bin", statSize_, Instant{}}; }

 private:
  std::uint64_t statSize_;
  std::string content_;
  std::size_t pos_ = 0;
};

TEST_F(ApiTest, AFileWhoseSizeChangedDuringTheUploadFailsTheAttempt) {
  struct Case {
    const char* name;
    std::uint64_t declared;
    std::string content;
  };
  // The declared and actual sizes differ: 100000 against 100011, 100000 against 60000, and 0
  // against 4.
  const Case cases[] = {
      {"Grew", 100000, std::string(100000, 'g') + "extra bytes"},
      {"Shrank", 100000, std::string(60000, 's')},
      {"GrewFromEmpty", 0, "late"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto requestsBefore = client_->GetStats().requests;
    ResizedFile file(c.declared, c.content);
    auto etag = handle_->UploadFile(ctx_, "/home/resized.bin", file, nullptr);
    ASSERT_FALSE(etag);
    EXPECT_TRUE(errorx::Is(etag.error(), ErrFileSizeChanged)) << etag.error().Message();
    // One attempt, not followed by a replacement that would fail the same way; nothing stored.
    EXPECT_EQ(client_->GetStats().requests, requestsBefore + 1);
    // No partial file is left behind on the server.
    EXPECT_EQ(handle_->GetMetadata(ctx_, "/home/resized.bin").error(), ErrFileNotFound);
  }
  // The client goes on working: the connection was not left with stray bytes on it.
  auto etag = Upload("/home/after.txt", "fine");
  ASSERT_TRUE(etag) << etag.error().Message();
  auto meta = handle_->GetMetadata(ctx_, "/home");
  ASSERT_TRUE(meta);
  auto children = ChildrenOf(*meta);
  ASSERT_EQ(children.size(), 1U);
  EXPECT_EQ(children[0].Name, "after.txt");
  EXPECT_EQ(children[0].Size, 4U);
}

TEST_F(ApiTest, ACutDownloadIsAnErrorNotAShortFile) {
  ASSERT_TRUE(Upload("/home/cut.bin", std::string(200000, 'c')));
  // The server ends the next download of this file after 5000 of its 200000 bytes.
  ASSERT_FALSE(server_->CutNextDownload("/home/cut.bin", 5000));
  auto body = handle_->DownloadFile(ctx_, "/home/cut.bin", 0, 0);
  ASSERT_TRUE(body);
  // Reading the body must fail, not end as if the file were 5000 bytes long.
  EXPECT_FALSE(ReadBody(**body));
}

}  // namespace
}  // namespace api
