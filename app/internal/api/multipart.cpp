/*
 * Builds upload request bodies: ReadSeeker adapters over a string or an api::File, form-data part
 * headers, a multipart/form-data body that streams its parts in order, and two ReadSeeker wrappers
 * that hash or count the bytes passing through them. MultipartUploader computes its exact length
 * once in WithBoundary, measuring sizeless parts by seeking, and Read then walks alternating
 * segments of boundary text and part bodies, checking each body against its declared size.
 * EtagUploader hands each chunk it reads to a hashing thread through a bounded queue guarded by
 * one mutex. ProgressUploader publishes its running total to a delivery thread that calls the
 * callback. A rewind reaches every layer as Seek(0, SEEK_SET): the digest restarts and the
 * progress total is kept.
 */
#include "app/internal/api/multipart.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "app/internal/api/wire.h"
#include "x/uuidx/uuidx.h"

namespace api {
namespace {

// Returned by RewindOnly for a seek it cannot treat as a rewind, such as Seek(10, SEEK_CUR).
const errorx::Error ErrUnsupportedSeek = errorx::Sentinel("unsupported seek");

// Serves an owned string; pos_ never passes bytes_.size(), so a Read at the end copies nothing and
// returns 0.
class StringSource : public ReadSeeker {
 public:
  explicit StringSource(std::string bytes) : bytes_(std::move(bytes)) {}
  errorx::Result<std::size_t> Read(std::span<std::byte> out) override {
    // With 10 bytes, pos_ 8 and a 4-byte buffer, n is 2; at the end n is 0, which reports end of
    // data.
    std::size_t n = std::min(out.size(), bytes_.size() - pos_);
    std::memcpy(out.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  errorx::Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    // Any whence other than SEEK_SET or SEEK_CUR is measured from the end of the string.
    std::int64_t base = whence == SEEK_SET   ? 0
                        : whence == SEEK_CUR ? static_cast<std::int64_t>(pos_)
                                             : static_cast<std::int64_t>(bytes_.size());
    std::int64_t to = base + offset;
    if (to < 0) return errorx::Fail(errorx::New("negative position"));
    // A position past the end is stored as the end, so later reads return 0.
    pos_ = std::min(static_cast<std::size_t>(to), bytes_.size());
    return to;
  }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

// Holds only a reference and no position of its own, so the position and any errors are those of
// the File.
class FileSource : public ReadSeeker {
 public:
  explicit FileSource(File& file) : file_(file) {}
  errorx::Result<std::size_t> Read(std::span<std::byte> out) override { return file_.Read(out); }
  errorx::Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    return file_.Seek(offset, whence);
  }

 private:
  File& file_;
};

// Seeks inner to the start for offset 0 with any whence, or for any offset with SEEK_SET; Seek(0,
// SEEK_END) therefore rewinds and returns the start position, while Seek(-4, SEEK_END) fails.
errorx::Result<std::int64_t> RewindOnly(ReadSeeker& inner, std::int64_t offset, int whence) {
  if (offset != 0 && whence != SEEK_SET) return errorx::Fail(ErrUnsupportedSeek);
  return inner.Seek(0, SEEK_SET);
}

}  // namespace

std::shared_ptr<ReadSeeker> StringReadSeeker(std::string bytes) {
  return std::make_shared<StringSource>(std::move(bytes));
}

std::shared_ptr<ReadSeeker> FileReadSeeker(File& file) {
  return std::make_shared<FileSource>(file);
}

std::string formFieldHeader(std::string_view name) {
  return "Content-Disposition: form-data; name=\"" + std::string(name) + "\"";
}

// The file name goes through quoteFilename so it cannot end the quoted value early; a"b is written
// as a%22b.
std::string formFileHeader(std::string_view name, std::string_view fileName) {
  return "Content-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
         quoteFilename(fileName) + "\"\r\nContent-Type: application/octet-stream";
}

errorx::Result<std::shared_ptr<MultipartUploader>> MultipartUploader::New(
    std::vector<MultipartPart> parts) {
  // The 30 random bytes become 60 lower-case hex characters, high nibble first (0x3f gives "3f");
  // none of them needs quoting in ContentType.
  std::array<std::byte, 30> raw;
  ERRORX_TRY(uuidx::RandomBytes(raw));
  static const char* hex = "0123456789abcdef";
  std::string boundary;
  for (auto b : raw) {
    boundary += hex[std::to_integer<unsigned>(b) >> 4];
    boundary += hex[std::to_integer<unsigned>(b) & 15];
  }
  return WithBoundary(std::move(parts), std::move(boundary));
}

errorx::Result<std::shared_ptr<MultipartUploader>> MultipartUploader::WithBoundary(
    std::vector<MultipartPart> parts, std::string boundary) {
  // The constructor is private, so only New and WithBoundary create uploaders, and both compute
  // length_ first.
  std::shared_ptr<MultipartUploader> m(new MultipartUploader());
  m->boundary_ = std::move(boundary);
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto& p = parts[i];
    // Bytes of part i's opening text: "\r\n" before every boundary but the first, then "--", the
    // boundary, "\r\n", the header and "\r\n\r\n". With a 60-character boundary and a 40-byte
    // header, part 0 adds 108 bytes and part 1 adds 110, each before its body.
    length += (i == 0 ? 0 : 2) + 2 + m->boundary_.size() + 2 + p.header.size() + 4;
    // A part without a size is measured by seeking to the end and back to the start, which leaves
    // its body rewound; if either seek fails, construction fails.
    if (!p.size) {
      auto end = p.body->Seek(0, SEEK_END);
      if (!end) return errorx::Fail(end.error());
      ERRORX_TRY(p.body->Seek(0, SEEK_SET));
      p.size = static_cast<std::uint64_t>(*end);
    }
    length += *p.size;
  }
  // The closing text "\r\n--" boundary "--\r\n" is 68 bytes with a 60-character boundary, and it
  // is the whole body when there are no parts.
  length += 2 + 2 + m->boundary_.size() + 2 + 2;
  m->length_ = length;
  m->parts_ = std::move(parts);
  // Reset builds the first text segment from parts_, so it must run after parts_ has been moved
  // in.
  m->Reset();
  return m;
}

std::string MultipartUploader::ContentType() const {
  // A boundary with a separator character or a space has to be quoted.
  bool quote = boundary_.find_first_of("()<>@,;:\\\"/[]?= ") != std::string::npos;
  return "multipart/form-data; boundary=" + (quote ? "\"" + boundary_ + "\"" : boundary_);
}

// Moves the read position to the start of segment 0; with no parts, that segment is the closing
// text.
void MultipartUploader::Reset() {
  segment_ = 0;
  textPos_ = 0;
  partRead_ = 0;
  text_ = parts_.empty() ? "\r\n--" + boundary_ + "--\r\n"
                         : "--" + boundary_ + "\r\n" + parts_[0].header + "\r\n\r\n";
}

errorx::Result<std::size_t> MultipartUploader::Read(std::span<std::byte> out) {
  std::size_t filled = 0;
  const std::size_t n = parts_.size();
  // segment_ runs from 0 to 2n; finishing the closing text moves it to 2n + 1, after which Read
  // returns 0. With one part, segment 0 is its opening text, 1 its body and 2 the closing text.
  while (filled < out.size() && segment_ <= 2 * n) {
    if (segment_ % 2 == 0) {
      // A text segment may span several Reads; textPos_ keeps how much of text_ has already been
      // sent.
      std::size_t take = std::min(out.size() - filled, text_.size() - textPos_);
      std::memcpy(out.data() + filled, text_.data() + textPos_, take);
      filled += take;
      textPos_ += take;
      if (textPos_ == text_.size()) ++segment_;
      continue;
    }
    const MultipartPart& part = parts_[segment_ / 2];
    // left is what the declared size still allows, so a body never adds more than its size to the
    // stream.
    const std::uint64_t left = *part.size - partRead_;
    if (left == 0) {
      // The declared size is sent; the body must end here.
      std::array<std::byte, 1> probe;
      auto more = part.body->Read(probe);
      if (!more) return errorx::Fail(more.error());
      if (*more > 0) {
        return errorx::Fail(errorx::WrapAs(
            ErrFileSizeChanged,
            errorx::New("more than the declared " + std::to_string(*part.size) + " bytes")));
      }
      // The next text is built only here, so text_ holds the segment in progress: the next part's
      // opening, or the closing text after the last part.
      std::size_t next = segment_ / 2 + 1;
      text_ = next < n ? "\r\n--" + boundary_ + "\r\n" + parts_[next].header + "\r\n\r\n"
                       : "\r\n--" + boundary_ + "--\r\n";
      textPos_ = 0;
      partRead_ = 0;
      ++segment_;
      continue;
    }
    auto room = out.subspan(filled);
    // The buffer is cut to left so one read cannot overrun the size; 8192 bytes of room with 100
    // left gives a 100-byte read.
    if (room.size() > left) room = room.first(static_cast<std::size_t>(left));
    auto got = part.body->Read(room);
    if (!got) return errorx::Fail(got.error());
    // A body that reports end of data before its declared size fails here, because the announced
    // length can no longer be met.
    if (*got == 0) {
      return errorx::Fail(errorx::WrapAs(
          ErrFileSizeChanged, errorx::New("ended after " + std::to_string(partRead_) + " of " +
                                          std::to_string(*part.size) + " bytes")));
    }
    filled += *got;
    partRead_ += *got;
    // One read from a part at a time keeps large file reads unsplit.
    break;
  }
  // After a body read, filled can be less than out.size(), so callers keep reading until 0.
  return filled;
}

// Bodies are rewound before the position is reset; if a seek fails, the read position is not
// reset, though the bodies before it have already been rewound.
errorx::Result<void> MultipartUploader::Rewind() {
  for (auto& p : parts_) {
    auto r = p.body->Seek(0, SEEK_SET);
    if (!r) return errorx::Fail(r.error());
  }
  Reset();
  return {};
}

namespace {
// Chunks read ahead of the digest at most.
constexpr std::size_t kMaxQueuedChunks = 4;
}  // namespace

// The hashing thread starts at construction and runs Hash until the destructor stops it.
EtagUploader::EtagUploader(std::shared_ptr<ReadSeeker> inner) : inner_(std::move(inner)) {
  hasher_ = std::thread([this] { Hash(); });
}

EtagUploader::~EtagUploader() {
  {
    std::lock_guard lock(mu_);
    // Hash stops only once the queue is empty, so chunks already handed over are hashed before
    // join returns.
    stopping_ = true;
  }
  cv_.notify_all();
  hasher_.join();
}

// Takes chunks in order and digests each one outside the lock, so Read can queue more while md5_
// works. hashing_ marks a chunk that has been taken but not yet digested; Drain has to wait for it
// because the queue is already empty at that point.
void EtagUploader::Hash() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) return;
    std::vector<std::byte> chunk = std::move(queue_.front());
    queue_.erase(queue_.begin());
    hashing_ = true;
    lock.unlock();
    md5_.Update(chunk);
    lock.lock();
    hashing_ = false;
    // The digested buffer goes to spare_ so Read can reuse its allocation; notify_all wakes both a
    // Read waiting for room and a Drain.
    spare_.push_back(std::move(chunk));
    cv_.notify_all();
  }
}

void EtagUploader::Drain(std::unique_lock<std::mutex>& lock) {
  cv_.wait(lock, [&] { return queue_.empty() && !hashing_; });
}

// Only successful non-empty reads are queued; an error or end of data is returned untouched.
errorx::Result<std::size_t> EtagUploader::Read(std::span<std::byte> out) {
  auto n = inner_->Read(out);
  if (!n || *n == 0) return n;
  std::unique_lock lock(mu_);
  // The reader blocks once four chunks are waiting, so hashing falls at most that many reads
  // behind.
  cv_.wait(lock, [&] { return queue_.size() < kMaxQueuedChunks; });
  std::vector<std::byte> chunk;
  if (!spare_.empty()) {
    chunk = std::move(spare_.back());
    spare_.pop_back();
  }
  // The bytes are copied because out belongs to the caller, who may overwrite it after the call;
  // assign reuses a spare buffer's capacity.
  chunk.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
  queue_.push_back(std::move(chunk));
  cv_.notify_all();
  return n;
}

errorx::Result<std::int64_t> EtagUploader::Seek(std::int64_t offset, int whence) {
  // The digest is reset only after a successful rewind and only once the hashing thread is idle.
  // No chunk from before the rewind reaches the new digest, and md5_ is not reset while in use; a
  // failed seek keeps the digest.
  auto r = RewindOnly(*inner_, offset, whence);
  if (r) {
    std::unique_lock lock(mu_);
    Drain(lock);
    md5_.Reset();
  }
  return r;
}

// Draining first makes the hex cover every byte Read has returned so far.
errorx::Result<std::string> EtagUploader::getETAG() {
  std::unique_lock lock(mu_);
  Drain(lock);
  return md5_.Hex();
}

ProgressUploader::ProgressUploader(std::shared_ptr<ReadSeeker> inner, ProgressCallback callback)
    : inner_(std::move(inner)), callback_(std::move(callback)) {}

// Deliver checks hasNew_ before stopping_, so a total published before destruction still reaches
// the callback before join returns. Without a callback no thread was started, and there is nothing
// to join.
ProgressUploader::~ProgressUploader() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (deliverer_.joinable()) deliverer_.join();
}

// Several reads between deliveries collapse into one call with the latest total, so the callback
// may skip values but never gets a smaller one. It runs without the lock, so Read never waits for
// it.
void ProgressUploader::Deliver() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return hasNew_ || stopping_; });
    if (!hasNew_) return;
    std::uint64_t total = latest_;
    hasNew_ = false;
    lock.unlock();
    callback_(total);
    lock.lock();
  }
}

errorx::Result<std::size_t> ProgressUploader::Read(std::span<std::byte> out) {
  auto n = inner_->Read(out);
  // Without a callback nothing is counted or started; an error or end of data is returned
  // unchanged.
  if (!n || *n == 0 || !callback_) return n;
  total_ += *n;
  {
    std::lock_guard lock(mu_);
    latest_ = total_;
    hasNew_ = true;
  }
  // The delivery thread starts on the first counted read, so an uploader that is never read starts
  // no thread.
  if (!deliverer_.joinable()) deliverer_ = std::thread([this] { Deliver(); });
  cv_.notify_one();
  return n;
}

// Only the inner source is rewound and total_ is kept, so a 100-byte body read twice reports 200.
errorx::Result<std::int64_t> ProgressUploader::Seek(std::int64_t offset, int whence) {
  return RewindOnly(*inner_, offset, whence);
}

}  // namespace api
