// The stage inside a connected sync root: what it makes is served by the provider on demand.

#include <sys/mount.h>

#include <cstdio>
#include <cstdlib>

#include "app/internal/controller/user/decision/fixture_test.h"

namespace decision::testing {
namespace {

// What cat prints for the file, read in a process of its own.
std::string CatOutput(const fs::path& p) {
  // Running cat in a child process makes the read come from another program, so the bytes pass
  // through the on-demand layer and the FetchData callback rather than through any handle this
  // process holds.
  const std::string cmd = "cat '" + p.string() + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  // A marker string instead of a crash: the comparison in the test then fails and prints this
  // value.
  if (pipe == nullptr) return "<popen failed>";
  std::string out;
  char buf[4096];
  // Reads the child's output in 4096-byte chunks until fread returns 0, so output of any length is
  // collected whole.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// Serves the fetches of the root from the development server, by the placeholder's identity.
class ConnectedTest : public DecisionTest {
 public:
  // For the whole suite, XDG_STATE_HOME points at a fresh folder made by mkdtemp, overwriting any
  // inherited value, so that whatever the process keeps under that variable stays inside the test
  // run; TearDownTestSuite removes the folder again.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/decision-state-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    stateDir_ = tmpl;
    ::setenv("XDG_STATE_HOME", tmpl, 1);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during suite teardown.
    fs::remove_all(stateDir_, ec);
  }

  void SetUp() override {
    DecisionTest::SetUp();
    cfapi::CfSyncRegistration reg;
    reg.ProviderName = "Vantoro";
    reg.ProviderVersion = "test";
    // The cfapi calls return an error that is empty on success, hence ASSERT_FALSE; the
    // registration must precede the connect below.
    ASSERT_FALSE(cfapi::CfRegisterSyncRoot(root_, cfapi::CfRegisterFlagUpdate, reg, {}));
    cfapi::CfCallbackRegistration callbacks;
    // Runs whenever a placeholder's data is read that is not yet on disk, for example by the cat
    // in the test.
    callbacks.FetchData = [this](const cfapi::CfCallbackInfo* info,
                                 const cfapi::CfCallbackParametersFetchData* p) {
      serve(*info, *p);
    };
    auto key = cfapi::CfConnectSyncRoot(root_, callbacks, nullptr,
                                        cfapi::CfConnectFlagRequireFullFilePath);
    ASSERT_TRUE(key) << key.error().Message();
    key_ = *key;
    // Set only once the connect has succeeded, so TearDown disconnects only a root that was
    // actually connected, even when an earlier ASSERT ended SetUp.
    connected_ = true;
  }

  void TearDown() override {
    if (connected_) {
      EXPECT_FALSE(cfapi::CfDisconnectSyncRoot(key_));
    }
    // Detaches repeatedly until umount2 fails, which removes every mount stacked on the root; this
    // runs after the disconnect and before the base TearDown stops the contexts and closes the
    // database.
    while (::umount2(root_.c_str(), MNT_DETACH) == 0) {
    }
    DecisionTest::TearDown();
  }

 private:
  // Answers one fetch with exactly the range it asks for; the four keys copied from the request
  // tie the transfer to that request.
  void serve(const cfapi::CfCallbackInfo& info, const cfapi::CfCallbackParametersFetchData& p) {
    cfapi::CfOperationInfo op;
    op.ConnectionKey = info.ConnectionKey;
    op.TransferKey = info.TransferKey;
    op.CorrelationVector = info.CorrelationVector.get();
    op.RequestKey = info.RequestKey;
    // The placeholder's identity bytes are the remote path, so they turn straight back into the
    // path that is downloaded.
    const std::string remote(info.FileIdentity.begin(), info.FileIdentity.end());
    auto body = api_->DownloadFile(rctx(), remote, p.RequiredFileOffset, p.RequiredLength);
    std::string data;
    if (body) {
      std::array<std::byte, 65536> buf{};
      for (;;) {
        auto n = (*body)->Read(buf);
        // Stops on a read error as well as at the end of the body, so a broken download leaves
        // data short.
        if (!n || *n == 0) break;
        data.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
    }
    cfapi::CfOperationParametersTransferData t;
    t.Offset = p.RequiredFileOffset;
    // Anything but the full range reports failure for the whole required range with no buffer;
    // e.g. 100 bytes required and 60 received gives StatusUnsuccessful with Length 100.
    if (!body || static_cast<std::int64_t>(data.size()) != p.RequiredLength) {
      t.CompletionStatus = cfapi::StatusUnsuccessful;
      t.Length = p.RequiredLength;
    } else {
      t.Buffer = data.data();
      t.Length = static_cast<std::int64_t>(data.size());
    }
    EXPECT_FALSE(cfapi::CfExecuteTransferData(op, t));
  }

  // Inline static, so the static suite hooks and every case share one value.
  static inline std::string stateDir_;
  cfapi::CfConnectionKey key_;
  bool connected_ = false;
};

TEST_F(ConnectedTest, DownloadedFileReadsAsTheServersContent) {
  const std::string content = "content from the server, fetched when read";
  RemoteDir("/home/docs");
  RemoteFile("/home/docs/a.txt", content);
  // Start comes after the server is arranged, because the cached remote tree reads the server once
  // before it answers.
  Start();
  auto folder = Decide("/home", "/home/docs");
  ASSERT_TRUE(folder);
  ASSERT_EQ(folder->Flag, DecisionFlag::DecisionCreateDirLocal);
  // The folder must exist locally before the file decision can place a placeholder in it.
  EXPECT_EQ(FateName(Run(*folder)), std::string(FateName(Fate::kCleared)));
  auto file = Decide("/home/docs", "/home/docs/a.txt");
  ASSERT_TRUE(file);
  ASSERT_EQ(file->Flag, DecisionFlag::DecisionDownloadRemote);
  EXPECT_EQ(FateName(Run(*file)), std::string(FateName(Fate::kCleared)));

  // Read by another program, through the layer: the bytes are the server's.
  EXPECT_EQ(CatOutput(Local("/home/docs/a.txt")), content);
  // The fetch kept the file as the database records it: a later deletion may go ahead.
  auto rec = Record("/home/docs/a.txt");
  ASSERT_TRUE(rec);
  auto st = dirx::Stat(Local("/home/docs/a.txt").string());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Size, rec->Size);
  EXPECT_TRUE(rec->IsSameModifiedAt(model::Timestamp::FromTimePoint(st->ModTime)));
  // An empty error means the stage finds the disk unchanged against the record, so a delete
  // decision would not be refused with ErrLocalItemChanged.
  EXPECT_FALSE(stage_->checkLocalUnchanged(pathx_->NewRemotePath("/home/docs/a.txt")));
}

}  // namespace
}  // namespace decision::testing
