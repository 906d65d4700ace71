// The sink that an on-demand download's body is copied into, and the process-wide pool of its
// transfer buffers.
//
// cfFileWriter collects the body in a 128 KiB buffer and hands it to the cloud files layer in
// transfers of exactly 131,072 bytes, except the last one of the range, which ends exactly at
// the end of the requested range; each transfer is followed by one progress report. Bytes
// beyond the requested range are refused. A writer is used by one task; the pool from any.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "app/internal/controller/user/cf_transfer.h"
#include "app/internal/controller/user/path/path.h"
#include "x/contextx/contextx.h"
#include "x/errorx/errorx.h"
#include "x/transactionx/transactionx.h"
#include "x/windowsx/cfapi/cfapi.h"

namespace httpx {
class ResponseBody;
}

namespace user {

inline constexpr std::size_t kTransferBufferBytes = 131072;

// "all requested bytes were written": a write after the requested range was complete.
extern const errorx::Error ErrRangeComplete;
// "short write": the writer accepted fewer bytes than it was given.
extern const errorx::Error ErrShortWrite;

// A buffer of kTransferBufferBytes zero bytes, from the pool when it holds one.
std::vector<std::byte> takeTransferBuffer();
// Back to the pool, zeroed; buffers of another size are dropped.
void returnTransferBuffer(std::vector<std::byte> buf);

class cfFileWriter {
 public:
  cfFileWriter(const transactionx::Transaction& trs, path::LocalPath osPath,
               const cfapi::CfOperationInfo& opInfo, std::int64_t offset, std::int64_t length,
               CfTransfer& transfer);
  ~cfFileWriter();
  cfFileWriter(const cfFileWriter&) = delete;
  cfFileWriter& operator=(const cfFileWriter&) = delete;

  struct WriteResult {
    std::size_t n = 0;  // bytes of p accepted
    errorx::Error err{};
  };
  // Takes bytes of p until the buffer is full, then transfers it; the last bytes of the range
  // are transferred at once. A failed transfer is returned with the count accepted so far.
  // Bytes beyond the requested range are dropped (n is then smaller than p) and once the range
  // is complete every write fails with ErrRangeComplete.
  WriteResult Write(std::span<const std::byte> p);
  // Gives the buffer back to the pool; bytes still buffered are dropped. Never fails; called by
  // the destructor too.
  errorx::Error Close();

  // Bytes handed to the cloud files layer so far.
  std::int64_t Written() const { return written_; }
  // Bytes buffered and not yet transferred.
  std::int64_t Pending() const { return static_cast<std::int64_t>(rawBufOffset_); }

 private:
  errorx::Error flushPending();

  const transactionx::Transaction& trs_;
  path::LocalPath osPath_;
  cfapi::CfOperationInfo opInfo_;
  std::int64_t offset_;       // file offset of the first buffered byte
  std::int64_t offsetLimit_;  // one past the last byte to deliver
  std::int64_t written_ = 0;
  std::int64_t length_;
  std::vector<std::byte> rawBuf_;
  std::size_t rawBufOffset_ = 0;
  std::size_t rawBufLimit_ = kTransferBufferBytes;
  CfTransfer& transfer_;
  bool closed_ = false;
};

// Copies body into w until the body ends, an error occurs, or ctx ends (checked before every
// write, so a cancelled download stops at its next piece even when the body is already
// buffered). The body's, the writer's or ctx's
// error; ErrShortWrite when the writer took less than it was given.
errorx::Error copyBody(const contextx::Sync& ctx, httpx::ResponseBody& body, cfFileWriter& w);

}  // namespace user
