/*
 * Implements the download sink and the process-wide pool of 128 KiB transfer buffers. A writer
 * takes a buffer when constructed and gives it back on Close or destruction. Write fills the
 * buffer and calls flushPending when it is full or the range's last byte is in. flushPending hands
 * the bytes to CfTransfer at the current file offset, advances the offset and reports progress.
 * copyBody drives a writer from a response body in 64 KiB reads, so two reads fill one transfer.
 */
#include "app/internal/controller/user/cf_file_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/httpx/httpx.h"
#include "x/logx/logx.h"

namespace user {

const errorx::Error ErrRangeComplete = errorx::Sentinel("all requested bytes were written");
const errorx::Error ErrShortWrite = errorx::Sentinel("short write");

namespace {

// Buffers kept for reuse beyond this are freed: enough for the downloads that usually run at
// once, without holding memory after a burst.
constexpr std::size_t kPooledBuffersMax = 64;
constexpr std::size_t kReadBytes = 64 * 1024;

struct bufferPool {
  std::mutex mu;
  std::vector<std::vector<std::byte>> free;  // guarded by mu
};

bufferPool& pool() {
  // Allocated once and never deleted, so the pool stays usable during static destruction.
  static bufferPool* p = new bufferPool();  // lives for the whole process
  return *p;
}

}  // namespace

std::vector<std::byte> takeTransferBuffer() {
  std::vector<std::byte> buf;
  {
    bufferPool& p = pool();
    std::lock_guard lock(p.mu);
    if (!p.free.empty()) {
      buf = std::move(p.free.back());
      p.free.pop_back();
    }
  }
  // Pooled buffers always have the full size, since only those are returned. This branch covers an
  // empty pool by making a new zeroed buffer.
  if (buf.size() < kTransferBufferBytes) buf.assign(kTransferBufferBytes, std::byte{0});
  return buf;
}

void returnTransferBuffer(std::vector<std::byte> buf) {
  if (buf.size() != kTransferBufferBytes) return;
  // Zeroed before reuse, so no request ever sees another request's bytes.
  std::memset(buf.data(), 0, buf.size());
  bufferPool& p = pool();
  std::lock_guard lock(p.mu);
  // With 64 buffers already free, this one is not kept and is freed when buf goes out of scope.
  if (p.free.size() < kPooledBuffersMax) p.free.push_back(std::move(buf));
}

cfFileWriter::cfFileWriter(const transactionx::Transaction& trs, path::LocalPath osPath,
                           const cfapi::CfOperationInfo& opInfo, std::int64_t offset,
                           std::int64_t length, CfTransfer& transfer)
    : trs_(trs),
      osPath_(std::move(osPath)),
      opInfo_(opInfo),
      offset_(offset),
      offsetLimit_(offset + length),
      length_(length),
      rawBuf_(takeTransferBuffer()),
      transfer_(transfer) {}

cfFileWriter::~cfFileWriter() {
  (void)Close();
}

errorx::Error cfFileWriter::Close() {
  // A second Close, such as the destructor's after an explicit one, does nothing.
  if (closed_) return {};
  closed_ = true;
  returnTransferBuffer(std::move(rawBuf_));
  return {};
}

cfFileWriter::WriteResult cfFileWriter::Write(std::span<const std::byte> p) {
  trs_.Debug("cfFileWriter.Write called", logx::String("os_path", osPath_.String()),
             logx::Int("offset", offset_), logx::Int("offset_limit", offsetLimit_),
             logx::Uint("raw_buf_len", rawBuf_.size()), logx::Uint("raw_buf_offset", rawBufOffset_),
             logx::Uint("incoming_size", p.size()));
  WriteResult r;
  while (!p.empty()) {
    // Bytes still accepted: the limit minus the file offset of the next byte. With offset 0 and
    // length 200000, after the first flush offset_ is 131072 and rawBufOffset_ is 0, giving 68928.
    const std::int64_t remaining =
        offsetLimit_ - static_cast<std::int64_t>(rawBufOffset_) - offset_;
    if (remaining <= 0) {
      r.err = ErrRangeComplete;
      return r;
    }
    if (static_cast<std::uint64_t>(remaining) < p.size()) {
      trs_.Error("BUG: Attempting to send more data than requested",
                 logx::String("os_path", osPath_.String()), logx::Int("current_offset", offset_),
                 logx::Uint("pending_size", rawBufOffset_), logx::Uint("incoming_size", p.size()),
                 logx::Int("remaining_size", remaining));
      // The dropped tail shows up as r.n below the input size, which copyBody turns into
      // ErrShortWrite.
      p = p.first(static_cast<std::size_t>(remaining));
    }
    // Bounded by the space left in the buffer; the rest of p goes round the loop after a flush.
    const std::size_t n = std::min(p.size(), rawBufLimit_ - rawBufOffset_);
    std::memcpy(rawBuf_.data() + rawBufOffset_, p.data(), n);
    rawBufOffset_ += n;
    r.n += n;
    p = p.subspan(n);
    // Flushes when the buffer is full or the range's last byte has arrived. For offset 0 and
    // length 200000 that gives 131072 bytes at offset 0, then 68928 at offset 131072.
    if (rawBufOffset_ == rawBufLimit_ ||
        offset_ + static_cast<std::int64_t>(rawBufOffset_) == offsetLimit_) {
      if (auto err = flushPending()) {
        r.err = err;
        return r;
      }
    }
  }
  return r;
}

errorx::Error cfFileWriter::flushPending() {
  if (rawBufOffset_ == 0) return {};
  const auto pending = static_cast<std::int64_t>(rawBufOffset_);
  trs_.Debug("CfExecuteTransferData flush", logx::String("os_path", osPath_.String()),
             logx::Int("offset", offset_), logx::Int("length", pending),
             logx::Int("offset_limit", offsetLimit_));
  cfapi::CfOperationParametersTransferData params;
  params.Offset = offset_;
  params.Length = pending;
  params.Buffer = rawBuf_.data();
  params.CompletionStatus = cfapi::StatusSuccess;
  params.Flags = 0;
  if (auto err = transfer_.ExecuteTransferData(opInfo_, params)) {
    // A cancelled request is not logged, but it is still returned to stop the copy.
    if (!cfapi::ErrCloudRequestCanceled.Is(err)) {
      trs_.Error("Error writing data to disk for file", logx::String("os_path", osPath_.String()),
                 logx::Int("write_buffer_size", pending), logx::Int("current_offset", offset_),
                 logx::Int("remaining_size", offsetLimit_ - offset_), logx::Err(err));
    }
    return err;
  }
  // Offset and count advance only after a successful transfer, so a failed one leaves the bytes
  // buffered and the offset unchanged.
  offset_ += pending;
  written_ += pending;
  rawBufOffset_ = 0;
  // Reports the cumulative written_ against the requested length_, for example 131072 of 200000
  // after the first flush.
  if (auto err = transfer_.ReportProviderProgress(opInfo_.ConnectionKey, opInfo_.TransferKey,
                                                  length_, written_)) {
    // Progress is only shown to the user: the download goes on without it.
    if (!cfapi::ErrCloudRequestCanceled.Is(err)) {
      trs_.Error("Error reporting cloud progress for file",
                 logx::String("os_path", osPath_.String()), logx::Int("write_buffer_size", pending),
                 logx::Int("current_offset", offset_),
                 logx::Int("remaining_size", offsetLimit_ - offset_), logx::Err(err));
    }
  }
  return {};
}

errorx::Error copyBody(const contextx::Sync& ctx, httpx::ResponseBody& body, cfFileWriter& w) {
  std::array<std::byte, kReadBytes> buf;
  for (;;) {
    auto n = body.Read(buf);
    // A failed read ends the copy before the context is checked.
    if (!n) return n.error();
    if (*n == 0) return {};
    // Checked after each read and before its write, so a cancelled download writes no further
    // piece.
    if (auto err = ctx.Err()) return err;
    const auto piece = std::span<const std::byte>(buf).first(*n);
    const cfFileWriter::WriteResult r = w.Write(piece);
    if (r.err) return r.err;
    // The writer dropped bytes beyond the requested range.
    if (r.n < piece.size()) return ErrShortWrite;
  }
}

}  // namespace user
