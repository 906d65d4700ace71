/*
 * Drives the upload decision end to end through the shared decision fixture: NewLocalFile writes a
 * file and records it uncommitted; after Start, Decide yields the decision for a path and Run
 * carries it out, its fate compared by name. Each test then checks what the attempt left: server
 * content and request counts, the item database record, placeholder states, log lines and the
 * status reports kept by shell_. The retry test hands requeued items back by hand on the manual
 * clock.
 */
#include "app/internal/controller/user/decision/fixture_test.h"

namespace decision::testing {
namespace {

using Mode = switchableProvider::Mode;

class UploadTest : public DecisionTest {
 public:
  // A new local file, recorded as the walk records it.
  void NewLocalFile(const std::string& p, std::string_view content) {
    WriteFile(Local(p), content);
    // An empty etag with CommitedNo, so the tests can see the upload's commit set CommitedYes and
    // a server etag.
    Commit(p, "", CommitedFlag::CommitedNo);
  }
  // Reads the whole server copy in 4096-byte chunks until a read fails or returns nothing; a
  // failed download records a test failure and yields an empty string.
  std::string ServerContent(const std::string& p) {
    auto body = api_->DownloadFile(rctx(), p, 0, 0);
    EXPECT_TRUE(body) << p;
    if (!body) return {};
    std::string out;
    std::array<std::byte, 4096> buf{};
    for (;;) {
      auto n = (*body)->Read(buf);
      if (!n || *n == 0) break;
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    return out;
  }
};

// On a failed open or query the failure is recorded and a default-constructed info comes back, so
// callers' comparisons fail instead of reading an error.
cfapi::CfPlaceholderStandardInfo Info(const fs::path& p) {
  auto h = cfapi::OpenFileForCfGetPlaceholderInfo(p.string());
  EXPECT_TRUE(h) << p;
  if (!h) return {};
  auto info = cfapi::CfGetPlaceholderInfo(h->Get());
  EXPECT_TRUE(info) << p << ": " << info.error().Message();
  return info.value_or(cfapi::CfPlaceholderStandardInfo{});
}

TEST_F(UploadTest, UploadSendsTheFileCommitsTheEtagAndReportsProgress) {
  DECISION_NEEDS_CLOUD_FILES();
  // 300 × 1024 = 307200 bytes, the total every transfer report must carry and the most any may
  // reach.
  const std::string content(300 * 1024, 'u');
  NewLocalFile("/home/up.bin", content);
  Start();
  scopedCapture logs;
  auto d = Decide("/home", "/home/up.bin");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Flag, DecisionFlag::DecisionUploadLocal);
  EXPECT_EQ(FateName(Run(*d)), std::string(FateName(Fate::kCleared)));

  EXPECT_EQ(ServerContent("/home/up.bin"), content);
  auto meta = api_->GetMetadata(rctx(), "/home/up.bin");
  ASSERT_TRUE(meta);
  auto rec = Record("/home/up.bin");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Commited, CommitedFlag::CommitedYes);
  EXPECT_FALSE(rec->Etag.empty());
  EXPECT_EQ(rec->Size, content.size());  // as the walk recorded it
  const auto info = Info(Local("/home/up.bin"));
  EXPECT_EQ(info.InSyncState, cfapi::CfInSyncStateInSync);
  EXPECT_EQ(info.PinState, cfapi::CfPinStatePinned);
  EXPECT_EQ(ReadFile(Local("/home/up.bin")), content);
  EXPECT_EQ(logs->containing("File uploaded").size(), 1u);

  // Needs upload, then transfers with the file's size as total, the last one complete, then
  // done.
  const auto reports = shell_->Reports();
  // The first is NeedsUpload, set before the file is opened, the last None after the commit;
  // everything between comes from the progress callback.
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front().status, shell::StatusNeedsUpload);
  EXPECT_EQ(reports.back().status, shell::StatusNone);
  std::uint64_t maxSent = 0;
  // Only the reports between first and last: with five reports, indices 1 to 3.
  for (std::size_t i = 1; i + 1 < reports.size(); ++i) {
    EXPECT_EQ(reports[i].status, shell::StatusTransferring);
    EXPECT_EQ(reports[i].total, content.size());
    maxSent = std::max(maxSent, reports[i].done.value_or(0));
  }
  EXPECT_EQ(maxSent, content.size());
  // The etag committed is the server's for this content: nothing is left to do.
  AwaitRemoteChange("/home");
  EXPECT_FALSE(Decide("/home", "/home/up.bin"));
}

TEST_F(UploadTest, EmptyFileIsUploaded) {
  DECISION_NEEDS_CLOUD_FILES();
  // Both seeks give 0, so the total is 0; the server item is still created and the record
  // committed.
  NewLocalFile("/home/empty.txt", "");
  Start();
  auto d = Decide("/home", "/home/empty.txt");
  ASSERT_TRUE(d);
  EXPECT_EQ(FateName(Run(*d)), std::string(FateName(Fate::kCleared)));
  auto meta = api_->GetMetadata(rctx(), "/home/empty.txt");
  ASSERT_TRUE(meta);
  EXPECT_EQ(Record("/home/empty.txt")->Commited, CommitedFlag::CommitedYes);
}

TEST_F(UploadTest, TransferFailingTwiceSucceedsOnTheThirdAttemptASecondApart) {
  DECISION_NEEDS_CLOUD_FILES();
  NewLocalFile("/home/flaky.txt", "flaky content");
  Start();
  auto d = Decide("/home", "/home/flaky.txt");
  ASSERT_TRUE(d);
  // An attempt tries a creation and then a replacement: two attempts fail.
  ASSERT_FALSE(server_->FailNext("/home/flaky.txt", 503, 4));
  scopedCapture logs;

  // Each later entry is the clock's time when Take hands back the requeued item; the checks below
  // need one second between attempts.
  std::vector<clockx::Time> attempts{mc_.Clock().Now() + std::chrono::seconds(1)};
  EXPECT_EQ(FateName(Run(*d)), std::string(FateName(Fate::kRetried)));
  for (int i = 0; i < 2; ++i) {
    auto item = Take(*uploadQueue_);
    ASSERT_TRUE(item);
    attempts.push_back(mc_.Clock().Now());
    stage_->HandleDecisionUploadLocal(mctx(), item);
  }
  EXPECT_EQ(FateName(FateNow(*d)), std::string(FateName(Fate::kCleared)));
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(attempts[1] - attempts[0], std::chrono::seconds(1));
  EXPECT_EQ(attempts[2] - attempts[1], std::chrono::seconds(1));
  const auto failed = logs->containing("Error handling decision retrying once");
  EXPECT_EQ(failed.size(), 2u);
  // A failing upload is an error the user sees (for example while the server is away), as a
  // failing download or deletion is.
  for (const auto& line : failed) EXPECT_NE(line.find("\tERROR\t"), std::string::npos) << line;
  // Only the third attempt reached the commit and the success mark.
  EXPECT_EQ(logs->containing("File uploaded").size(), 1u);
  EXPECT_EQ(logs->containing("Decision marked as succeed").size(), 1u);
  EXPECT_EQ(ServerContent("/home/flaky.txt"), "flaky content");
  // Each failure showed an error in Explorer.
  int errors = 0;
  for (const auto& r : shell_->Reports()) {
    if (r.status == shell::StatusError) {
      ++errors;
      // Upload passes a fixed 100 of 100 with an error status, whether the transfer or the commit
      // failed.
      EXPECT_EQ(r.done, 100u);
      EXPECT_EQ(r.total, 100u);
    }
  }
  EXPECT_EQ(errors, 2);
}

// Four paths outside /home: the root, /shares, /trash and a read-only share. Each attempt ends
// dropped, not requeued, with no request to the server and the local copy as written.
TEST_F(UploadTest, UploadsAreRefusedWhereTheUserMayNotWrite) {
  ASSERT_FALSE(server_->AddShare(
      {.id = "ro", .name = "Read only", .folder = true, .readOnly = true, .content = ""}));
  for (const char* p : {"/x.txt", "/shares/x.txt", "/trash/x.txt", "/shares/ro/x.txt"}) {
    WriteFile(Local(p), "x");
  }
  Start();
  provider_->mode = Mode::kAlwaysHolds;
  for (const char* p : {"/x.txt", "/shares/x.txt", "/trash/x.txt", "/shares/ro/x.txt"}) {
    SCOPED_TRACE(p);
    const Decision d{.RelativePath = p,
                     .Flag = DecisionFlag::DecisionUploadLocal,
                     .RemoteValidEtag = "",
                     .RemoteIsDir = false,
                     .Why = {}};
    EXPECT_EQ(FateName(Run(d)), std::string(FateName(Fate::kDropped)));
    EXPECT_EQ(RequestsFor(p), 0);
    EXPECT_EQ(ReadFile(Local(p)), "x");
  }
}

// desktop.ini takes the upload's ignored branch: no request is sent, the record is committed with
// an empty etag, and no upload line is logged.
TEST_F(UploadTest, DesktopIniIsCommittedWithoutSending) {
  DECISION_NEEDS_CLOUD_FILES();
  PlaceholderDir("/home/docs");
  WriteFile(Local("/home/docs/desktop.ini"), "[.ShellClassInfo]");
  Commit("/home/docs", "");
  Commit("/home/docs/desktop.ini", "", CommitedFlag::CommitedNo);
  Start();
  provider_->mode = Mode::kAlwaysHolds;
  scopedCapture logs;
  const Decision d{.RelativePath = "/home/docs/desktop.ini",
                   .Flag = DecisionFlag::DecisionUploadLocal,
                   .RemoteValidEtag = "",
                   .RemoteIsDir = false,
                   .Why = {}};
  EXPECT_EQ(FateName(Run(d)), std::string(FateName(Fate::kCleared)));
  EXPECT_EQ(RequestsFor("/home/docs/desktop.ini"), 0);
  auto rec = Record("/home/docs/desktop.ini");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Commited, CommitedFlag::CommitedYes);
  EXPECT_EQ(rec->Etag, "");
  EXPECT_TRUE(logs->containing("File uploaded").empty());
  EXPECT_EQ(ReadFile(Local("/home/docs/desktop.ini")), "[.ShellClassInfo]");
}

// The file vanishes between deciding and running, so the attempt fails before any request, is
// requeued, and the record stays uncommitted.
TEST_F(UploadTest, FileDeletedBeforeTheAttemptIsRetriedWithoutSending) {
  NewLocalFile("/home/gone.txt", "soon gone");
  Start();
  auto d = Decide("/home", "/home/gone.txt");
  ASSERT_TRUE(d);
  fs::remove(Local("/home/gone.txt"));
  EXPECT_EQ(FateName(Run(*d)), std::string(FateName(Fate::kRetried)));
  EXPECT_EQ(RequestsFor("/home/gone.txt"), 0);
  EXPECT_EQ(Record("/home/gone.txt")->Commited, CommitedFlag::CommitedNo);
}

// Uploads go to uploadQueue_, the download to localQueue_, and each call adds its own item.
TEST_F(UploadTest, RoutingSendsUploadsAndOtherDecisionsToTheirQueues) {
  Start();
  const Decision up{.RelativePath = "/home/a.txt",
                    .Flag = DecisionFlag::DecisionUploadLocal,
                    .RemoteValidEtag = "",
                    .RemoteIsDir = false,
                    .Why = {}};
  Decision down = up;
  down.RelativePath = "/home/b.txt";
  down.Flag = DecisionFlag::DecisionDownloadRemote;
  stage_->HandleDecision(mctx(), up);
  stage_->HandleDecision(mctx(), down);
  stage_->HandleDecision(mctx(), up);  // a second routing is a second item, not a merge
  EXPECT_EQ(uploadQueue_->Len(), 2u);
  EXPECT_EQ(localQueue_->Len(), 1u);
  auto item = Take(*localQueue_);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Value(), down);
}

}  // namespace
}  // namespace decision::testing
