// The MD5 digest of the upload etag, on the platform's own cryptography: OpenSSL's EVP on
// Linux, BCrypt on Windows.
//
// Md5 is a running digest: Update feeds bytes, Hex gives the digest of everything fed since the
// construction or the last Reset without ending it, so more bytes may follow. A failure of the
// platform's provider (which never happens for MD5 on a working system) leaves the digest
// unusable and Hex reports it. One object is used from one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "x/errorx/errorx.h"

namespace api {

class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void Update(std::span<const std::byte> bytes);
  // Starts again with no bytes.
  void Reset();
  // The digest so far as 32 lower-case hex characters.
  errorx::Result<std::string> Hex() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The 16 digest bytes as lower-case hex.
std::string HexOf(std::span<const unsigned char> digest);

}  // namespace api
