/*
 * Provides case-insensitive name matching and whitespace trimming for header parsing, an in-memory
 * Body that rewinding replays, and Response helpers that find a header and read the whole body
 * under a size limit.
 */
#include "common/httpx/httpx.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <utility>

#include "common/httpx/internal.h"

namespace httpx {

const errorx::Error ErrTimeout = errorx::Sentinel("timeout");

namespace internal {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // Lengths must match first; each byte is cast to unsigned char before tolower so bytes above 127
  // stay in its defined range.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Trailing CR and LF are stripped too, but leading ones are not: a raw header line " Name:
  // v\r\n" becomes "Name: v".
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace internal

namespace {

using internal::EqualsNoCase;

class BytesSource : public Body {
 public:
  BytesSource(std::string bytes, bool sized) : bytes_(std::move(bytes)), sized_(sized) {}
  errorx::Result<std::size_t> Read(std::span<std::byte> out) override {
    // Once pos_ reaches the end n is 0, which tells the reader the body is over; Rewind makes the
    // same bytes readable again.
    std::size_t n = std::min(out.size(), bytes_.size() - pos_);
    std::memcpy(out.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  errorx::Result<void> Rewind() override {
    pos_ = 0;
    return {};
  }
  std::optional<std::uint64_t> Length() const override {
    if (!sized_) return std::nullopt;
    return bytes_.size();
  }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
  bool sized_;
};

}  // namespace

std::shared_ptr<Body> BytesBody(std::string bytes) {
  return std::make_shared<BytesSource>(std::move(bytes), true);
}

std::shared_ptr<Body> BytesBodyUnsized(std::string bytes) {
  return std::make_shared<BytesSource>(std::move(bytes), false);
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsNoCase(k, name)) return v;
  }
  return {};
}

errorx::Result<std::string> Response::ReadAll(std::size_t limit) {
  std::string out;
  if (!body) return out;
  std::array<std::byte, 64 * 1024> buf;
  while (true) {
    auto n = body->Read(buf);
    if (!n) return errorx::Fail(n.error());
    if (*n == 0) break;
    // Checked before appending: with limit 100, 90 bytes held and a 20-byte chunk, it fails.
    if (out.size() + *n > limit) return errorx::Fail(errorx::New("response body too large"));
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  body->Close();
  return out;
}

}  // namespace httpx
