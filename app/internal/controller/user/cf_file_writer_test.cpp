// The download sink: how a body of any piece size becomes 128 KiB transfers and progress reports.
#include "app/internal/controller/user/cf_file_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/internal/controller/user/cf_transfer_recorder_test.h"
#include "common/httpx/httpx.h"
#include "x/contextx/contextx.h"

namespace user {
namespace {

// Used as both the request key and the transfer key of the operation, so one value identifies the
// recorded transfers and the progress events.
constexpr cfapi::CfRequestKey kKey = 5;

// Each byte depends on its absolute file position, so a transfer placed at the wrong offset
// carries wrong bytes, e.g. byteAt(0) is 17 and byteAt(1) is 148.
char byteAt(std::int64_t i) {
  return static_cast<char>((i * 131 + 17) & 0xFF);
}

// A body that hands out the bytes of [from, from + size) in pieces of at most `piece` bytes.
class piecesBody final : public httpx::ResponseBody {
 public:
  piecesBody(std::int64_t from, std::int64_t size, std::size_t piece)
      : next_(from), end_(from + size), piece_(piece) {}
  // Each read gives the smallest of what is left, the piece size and the caller's span; once next_
  // reaches end_ it returns 0.
  errorx::Result<std::size_t> Read(std::span<std::byte> out) override {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(
        {end_ - next_, static_cast<std::int64_t>(piece_), static_cast<std::int64_t>(out.size())}));
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>(byteAt(next_++));
    return n;
  }
  void Close() override {}

 private:
  std::int64_t next_;
  std::int64_t end_;
  std::size_t piece_;
};

// The connection key value is arbitrary; only the request and transfer keys are checked.
cfapi::CfOperationInfo operation() {
  cfapi::CfOperationInfo op;
  op.ConnectionKey.Internal = 9;
  op.TransferKey = kKey;
  op.RequestKey = kKey;
  return op;
}

struct writerCase {
  const char* name;
  std::int64_t offset;
  std::int64_t length;
  // Can differ from length to test a server that sends more or less than the range asked for.
  std::int64_t bodySize;  // bytes the server sends, from offset on
  std::size_t piece;
  std::vector<std::pair<std::int64_t, std::int64_t>> wantTransfers;  // offset, length
  bool wantCopyError;
};

// Each expected list splits the range into 131072-byte transfers, e.g. 300000 is 131072 + 131072 +
// 37856 and 200000 at offset 12288 is 131072 + 68928. When the body stops at 200000 of 300000,
// only one full buffer is sent and the other 68928 bytes stay pending.
const writerCase kWriterCases[] = {
    {"WholeBodyAtOnce",
     0,
     300000,
     300000,
     1 << 20,
     {{0, 131072}, {131072, 131072}, {262144, 37856}},
     false},
    {"Pieces32KiB",
     0,
     300000,
     300000,
     32768,
     {{0, 131072}, {131072, 131072}, {262144, 37856}},
     false},
    {"OddPiecesAtAnAlignedOffset",
     12288,
     200000,
     200000,
     1000,
     {{12288, 131072}, {143360, 68928}},
     false},
    {"ExactlyOneBuffer", 131072, 131072, 131072, 4096, {{131072, 131072}}, false},
    {"BodyLongerThanRange_RangeDeliveredThenError",
     0,
     300000,
     300100,
     65536,
     {{0, 131072}, {131072, 131072}, {262144, 37856}},
     true},
    {"BodyShorterThanRange_LastPieceKept", 0, 300000, 200000, 65536, {{0, 131072}}, false},
};

class WriterTest : public ::testing::TestWithParam<writerCase> {};

TEST_P(WriterTest, TransfersIn128KiBPiecesWithProgress) {
  const writerCase& c = GetParam();
  auto [ctx, stop] = contextx::New();
  auto trs = transactionx::New();
  transferRecorder rec(false);
  piecesBody body(c.offset, c.bodySize, c.piece);
  cfFileWriter w(*trs, path::LocalPath("/r/a.bin", "/r"), operation(), c.offset, c.length, rec);

  const errorx::Error err = copyBody(ctx, body, w);
  EXPECT_EQ(static_cast<bool>(err), c.wantCopyError) << (err ? err.Message() : "");

  const auto transfers = rec.transfers();
  ASSERT_EQ(transfers.size(), c.wantTransfers.size());
  std::vector<progressEvent> wantProgress;
  std::int64_t done = 0;
  // Checks every transfer's placement and contents byte by byte, and builds the progress expected
  // after it: total is the requested length, and completed is the running sum, e.g. 131072,
  // 262144, 300000.
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    EXPECT_EQ(transfers[i].offset, c.wantTransfers[i].first) << i;
    EXPECT_EQ(transfers[i].length, c.wantTransfers[i].second) << i;
    ASSERT_EQ(transfers[i].data.size(), static_cast<std::size_t>(transfers[i].length));
    for (std::int64_t b = 0; b < transfers[i].length; ++b) {
      ASSERT_EQ(transfers[i].data[static_cast<std::size_t>(b)], byteAt(transfers[i].offset + b))
          << "transfer " << i << " byte " << b;
    }
    done += transfers[i].length;
    wantProgress.push_back({kKey, c.length, done});
  }
  EXPECT_EQ(rec.progress(), wantProgress);
  EXPECT_EQ(w.Written(), done);
  // Whatever was received but not yet transferred is held as pending, so the two together equal
  // what the body supplied within the range.
  EXPECT_EQ(w.Written() + w.Pending(), std::min(c.length, c.bodySize));
  stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, WriterTest, ::testing::ValuesIn(kWriterCases),
                         [](const auto& param) { return std::string(param.param.name); });

// A refused transfer ends the copy with that code and no progress is reported, because progress
// follows only transfers that succeed.
TEST(WriterFailureTest, TransferDroppedBySystemEndsTheCopyWithItsCode) {
  auto [ctx, stop] = contextx::New();
  auto trs = transactionx::New();
  transferRecorder rec(false);
  rec.failTransfers(kKey, cfapi::ErrCloudRequestCanceled.Err());
  piecesBody body(0, 300000, 65536);
  cfFileWriter w(*trs, path::LocalPath("/r/a.bin", "/r"), operation(), 0, 300000, rec);
  const errorx::Error err = copyBody(ctx, body, w);
  EXPECT_TRUE(cfapi::ErrCloudRequestCanceled.Is(err));
  EXPECT_TRUE(rec.progress().empty());
  EXPECT_EQ(w.Written(), 0);
  stop();
}

// A progress error is ignored: all three transfers still go out and all 300000 bytes count as
// written.
TEST(WriterFailureTest, FailedProgressReportsDoNotStopTheDownload) {
  auto [ctx, stop] = contextx::New();
  auto trs = transactionx::New();
  transferRecorder rec(false);
  rec.failProgress(cfapi::ErrInvalidArgument.Err());
  piecesBody body(0, 300000, 65536);
  cfFileWriter w(*trs, path::LocalPath("/r/a.bin", "/r"), operation(), 0, 300000, rec);
  EXPECT_FALSE(copyBody(ctx, body, w));
  EXPECT_EQ(rec.transfers().size(), 3u);
  EXPECT_EQ(w.Written(), 300000);
  stop();
}

TEST(WriterFailureTest, CancelledContextStopsBeforeTheNextPiece) {
  auto [ctx, stop] = contextx::New();
  auto trs = transactionx::New();
  transferRecorder rec(false);
  piecesBody body(0, 300000, 65536);
  cfFileWriter w(*trs, path::LocalPath("/r/a.bin", "/r"), operation(), 0, 300000, rec);
  // The context is cancelled before copying starts, so the first check fails and the recorder sees
  // nothing; stop is not called again afterwards.
  stop();
  EXPECT_EQ(copyBody(ctx, body, w), contextx::ErrCanceled);
  EXPECT_TRUE(rec.transfers().empty());
}

TEST(TransferBufferTest, BuffersComeBackZeroedAndAreReused) {
  auto trs = transactionx::New();
  transferRecorder rec(false);
  const std::byte* used = nullptr;
  {
    cfFileWriter w(*trs, path::LocalPath("/r/a.bin", "/r"), operation(), 0, 300000, rec);
    // 5000 bytes stay below one 128 KiB buffer, so nothing is transferred and all of them remain
    // pending when the writer is destroyed.
    const std::string junk(5000, '\xAB');
    const auto r = w.Write(std::as_bytes(std::span(junk)));
    EXPECT_EQ(r.n, junk.size());
    EXPECT_EQ(w.Pending(), 5000);
  }
  // The last buffer given back, the writer's, is the next one handed out.
  std::vector<std::byte> again = takeTransferBuffer();
  used = again.data();
  ASSERT_EQ(again.size(), kTransferBufferBytes);
  EXPECT_TRUE(
      std::all_of(again.begin(), again.end(), [](std::byte b) { return b == std::byte{0}; }));
  returnTransferBuffer(std::move(again));
  // Giving a buffer back and then taking one again returns the same storage, which shows the pool
  // reuses the last buffer returned.
  EXPECT_EQ(takeTransferBuffer().data(), used);
}

}  // namespace
}  // namespace user
