// Package packager: checks that an installer was signed by a trusted release key.
//
// A signature is a detached RSA signature, PKCS #1 v1.5, over the SHA-512 digest of the whole
// installer. The trusted keys are the RSA public keys of the X.509 certificates in a PEM text;
// only the keys count: validity dates, issuers and chains are not looked at. The program's own
// PEM text is a build setting (OSKEL_UPDATE_CERT_FILE); a build without it trusts no key, so
// every signature fails.
//
// Keys is an immutable shared value: loaded once, then safe to use from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "x/errorx/errorx.h"

namespace packager {

// The failure of a check that no trusted key accepts.
extern const errorx::Error ErrInvalidSignature;  // "invalid signature"

class Keys {
 public:
  // No keys: verifies nothing.
  Keys();

  // Decodes the PEM text block by block and keeps the RSA public key of every certificate.
  // A block that is not a certificate prints "error decoding key <cause>" and one whose key is
  // not RSA prints "error cert is not rsa public key" to standard output; both are skipped.
  static Keys Load(std::string_view pem);

  // Number of keys kept.
  std::size_t Count() const;

  // No error when any key, tried in order, verifies the signature over data; otherwise
  // ErrInvalidSignature.
  errorx::Error Verify(std::span<const std::byte> data, std::span<const std::byte> signature) const;

  struct Impl;

 private:
  explicit Keys(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// The keys built into the program, loaded at the first call.
const Keys& Builtin();

// Verify against Builtin().
errorx::Error VerifySignature(std::span<const std::byte> data,
                              std::span<const std::byte> signature);

}  // namespace packager
