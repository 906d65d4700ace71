// Upload bodies of the file API client.
//
// MultipartUploader is a rewindable multipart/form-data body with its exact length known up
// front, streamed part by part. Each part gives exactly its size: a part body that ends early or
// still has bytes after its size fails the read with ErrFileSizeChanged, so the body never
// differs from the length it announced. EtagUploader and ProgressUploader wrap the bytes of a file
// on their way into the body: the first feeds them into an MD5 digest (the etag), the second counts
// them and reports the running total to a progress callback on a delivery task of its own.
//
// Each object belongs to one request on one thread; only ProgressUploader's callback runs on
// another thread, and the destructor waits until the last total has been delivered.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/internal/api/api.h"
#include "app/internal/api/md5.h"
#include "common/httpx/httpx.h"
#include "x/errorx/errorx.h"

namespace api {

// A byte source that can be read and repositioned.
class ReadSeeker {
 public:
  virtual ~ReadSeeker() = default;
  virtual errorx::Result<std::size_t> Read(std::span<std::byte> out) = 0;
  virtual errorx::Result<std::int64_t> Seek(std::int64_t offset, int whence) = 0;
};

std::shared_ptr<ReadSeeker> StringReadSeeker(std::string bytes);
// An api::File seen as a ReadSeeker; file must outlive it.
std::shared_ptr<ReadSeeker> FileReadSeeker(File& file);

// "Content-Disposition: form-data; name=\"<name>\"".
std::string formFieldHeader(std::string_view name);
// The same with filename=\"<quoted file name>\" and "Content-Type: application/octet-stream".
std::string formFileHeader(std::string_view name, std::string_view fileName);

struct MultipartPart {
  std::string header;  // header lines without the final line break
  std::shared_ptr<ReadSeeker> body;
  std::optional<std::uint64_t> size;  // measured by seeking when absent
};

class MultipartUploader : public httpx::Body {
 public:
  // Fails when the random source fails or a part's size cannot be measured.
  static errorx::Result<std::shared_ptr<MultipartUploader>> New(std::vector<MultipartPart> parts);
  // As New, with a given boundary (for tests).
  static errorx::Result<std::shared_ptr<MultipartUploader>> WithBoundary(
      std::vector<MultipartPart> parts, std::string boundary);

  const std::string& Boundary() const { return boundary_; }
  std::string ContentType() const;

  errorx::Result<std::size_t> Read(std::span<std::byte> out) override;
  errorx::Result<void> Rewind() override;
  std::optional<std::uint64_t> Length() const override { return length_; }

 private:
  MultipartUploader() = default;
  void Reset();

  std::string boundary_;
  std::vector<MultipartPart> parts_;
  std::uint64_t length_ = 0;
  // Read position: segment 2*i is the text before part i, 2*i+1 its body, 2*n the closing text.
  std::size_t segment_ = 0;
  std::size_t textPos_ = 0;
  std::uint64_t partRead_ = 0;  // bytes of the current part's body read so far
  std::string text_;
};

// The digest is computed on a hashing thread of its own, a few chunks behind the reads, so that
// hashing overlaps sending instead of delaying it. Read, Seek and getETAG come from one thread.
class EtagUploader : public ReadSeeker {
 public:
  explicit EtagUploader(std::shared_ptr<ReadSeeker> inner);
  ~EtagUploader() override;
  errorx::Result<std::size_t> Read(std::span<std::byte> out) override;
  // Only rewinding is supported: a seek with non-zero offset and whence fails with
  // "unsupported seek"; any other seek rewinds to the start and restarts the digest.
  errorx::Result<std::int64_t> Seek(std::int64_t offset, int whence) override;
  // The MD5 of the bytes read since the last rewind, as 32 lower-case hex characters.
  errorx::Result<std::string> getETAG();

 private:
  void Hash();
  // Waits until every chunk handed over has been digested.
  void Drain(std::unique_lock<std::mutex>& lock);

  std::shared_ptr<ReadSeeker> inner_;
  Md5 md5_;  // used by the hashing thread, and by the reader once drained
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<std::byte>> queue_;  // guarded by mu_: chunks waiting to be hashed
  std::vector<std::vector<std::byte>> spare_;  // guarded by mu_: buffers to reuse
  bool hashing_ = false;                       // guarded by mu_
  bool stopping_ = false;                      // guarded by mu_
  std::thread hasher_;
};

class ProgressUploader : public ReadSeeker {
 public:
  ProgressUploader(std::shared_ptr<ReadSeeker> inner, ProgressCallback callback);
  // Waits until the last total has been delivered.
  ~ProgressUploader() override;
  errorx::Result<std::size_t> Read(std::span<std::byte> out) override;
  // As EtagUploader::Seek; the running total is kept.
  errorx::Result<std::int64_t> Seek(std::int64_t offset, int whence) override;

 private:
  void Deliver();

  std::shared_ptr<ReadSeeker> inner_;
  ProgressCallback callback_;
  std::uint64_t total_ = 0;  // owned by the reading thread
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t latest_ = 0;  // guarded by mu_
  bool hasNew_ = false;       // guarded by mu_
  bool stopping_ = false;     // guarded by mu_
  std::thread deliverer_;     // started by the first read when a callback is set
};

}  // namespace api
