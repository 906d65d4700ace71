/*
 * Loads trusted RSA keys from PEM text and checks detached signatures against them. Load decodes
 * blocks with pem::Decode, turns each body into a key with crypto::CertificateKey, and freezes the
 * list in a shared const Impl. Verify hashes the data once with crypto::Sha512 and tries each key
 * in turn on that digest. Builtin loads the program's own certificates the first time it is
 * called.
 */
#include "svc/internal/packager/packager.h"

#include <cstdio>
#include <vector>

#include "svc/internal/packager/crypto.h"
#include "svc/internal/packager/pem.h"

namespace packager {

// The PEM text of the trusted certificates, generated from the build setting.
extern const std::string_view kBuiltinCertificates;

const errorx::Error ErrInvalidSignature = errorx::Sentinel("invalid signature");

struct Keys::Impl {
  std::vector<crypto::KeyPtr> keys;
};

// Even an empty Keys has an Impl, so Count and Verify never see a null impl_.
Keys::Keys() : impl_(std::make_shared<const Impl>()) {}

Keys Keys::Load(std::string_view pemText) {
  auto impl = std::make_shared<Impl>();
  for (const auto& block : pem::Decode(pemText)) {
    if (!block.valid) {
      std::printf("error decoding key %s\n", "malformed PEM block");
      continue;
    }
    auto key = crypto::CertificateKey(block.body);
    if (!key) {
      if (errorx::Is(key.error(), crypto::ErrNotRSA)) {
        std::printf("error cert is not rsa public key\n");
      } else {
        std::printf("error decoding key %s\n", key.error().Message().c_str());
      }
      continue;
    }
    impl->keys.push_back(std::move(*key));
  }
  // Flushing makes the skip messages visible before the caller goes on, e.g. to a test capturing
  // standard output.
  std::fflush(stdout);
  return Keys(std::move(impl));
}

std::size_t Keys::Count() const {
  return impl_->keys.size();
}

errorx::Error Keys::Verify(std::span<const std::byte> data,
                           std::span<const std::byte> signature) const {
  // With no keys there is nothing to try, so the data is not hashed.
  if (impl_->keys.empty()) return ErrInvalidSignature;
  auto digest = crypto::Sha512(data);
  // The hashing error is kept as the cause, while errorx::Is still matches ErrInvalidSignature.
  if (!digest) return errorx::WrapAs(ErrInvalidSignature, digest.error());
  for (const auto& key : impl_->keys) {
    if (crypto::VerifyDigest(*key, *digest, signature)) return {};
  }
  return ErrInvalidSignature;
}

const Keys& Builtin() {
  // A function-local static: loaded once, thread-safely, at the first call, and kept for the life
  // of the process.
  static const Keys keys = Keys::Load(kBuiltinCertificates);
  return keys;
}

errorx::Error VerifySignature(std::span<const std::byte> data,
                              std::span<const std::byte> signature) {
  return Builtin().Verify(data, signature);
}

}  // namespace packager
