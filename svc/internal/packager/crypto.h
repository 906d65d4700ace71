// The platform's cryptography behind the packager: certificate parsing, SHA-512 and RSA
// PKCS #1 v1.5 verification (OpenSSL on Linux, CNG and CryptoAPI on Windows).
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>

#include "x/errorx/errorx.h"

namespace packager::crypto {

// An RSA public key held by the platform library.
struct PublicKey;
struct KeyDeleter {
  void operator()(PublicKey* key) const;
};
using KeyPtr = std::unique_ptr<PublicKey, KeyDeleter>;

// A certificate whose public key is not RSA.
extern const errorx::Error ErrNotRSA;

using Digest = std::array<std::byte, 64>;

// The public key of a DER-encoded X.509 certificate; ErrNotRSA when it is not an RSA key.
errorx::Result<KeyPtr> CertificateKey(std::span<const std::byte> der);

errorx::Result<Digest> Sha512(std::span<const std::byte> data);

// True when signature is a PKCS #1 v1.5 signature of the SHA-512 digest under key.
bool VerifyDigest(const PublicKey& key, const Digest& digest, std::span<const std::byte> signature);

}  // namespace packager::crypto
