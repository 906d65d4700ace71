/*
 * OpenSSL form of the packager's cryptography. CertificateKey parses DER into an X509, keeps its
 * public key only when it is RSA, and hands that key's reference to a PublicKey freed by
 * KeyDeleter. Sha512 and VerifyDigest then work on that key and a 64-byte digest.
 */
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "svc/internal/packager/crypto.h"

namespace packager::crypto {

struct PublicKey {
  EVP_PKEY* pkey;
};

void KeyDeleter::operator()(PublicKey* key) const {
  if (key == nullptr) return;
  EVP_PKEY_free(key->pkey);
  delete key;
}

const errorx::Error ErrNotRSA = errorx::Sentinel("certificate key is not RSA");

errorx::Result<KeyPtr> CertificateKey(std::span<const std::byte> der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 advances p; the certificate is freed on every return, while the key taken from it
  // holds its own reference.
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
  if (!cert) return errorx::Fail(errorx::New("x509: malformed certificate"));
  EVP_PKEY* pkey = X509_get_pubkey(cert.get());  // a new reference
  if (pkey == nullptr) return errorx::Fail(errorx::New("x509: unreadable public key"));
  if (EVP_PKEY_base_id(pkey) != EVP_PKEY_RSA) {
    // The reference from X509_get_pubkey is dropped here because no PublicKey takes it over.
    EVP_PKEY_free(pkey);
    return errorx::Fail(ErrNotRSA);
  }
  return KeyPtr(new PublicKey{pkey});
}

errorx::Result<Digest> Sha512(std::span<const std::byte> data) {
  Digest digest{};
  unsigned int len = 0;
  // The length check makes sure the digest filled all 64 bytes of the array.
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &len,
                 EVP_sha512(), nullptr) != 1 ||
      len != digest.size()) {
    return errorx::Fail(errorx::New("sha512 failed"));
  }
  return digest;
}

bool VerifyDigest(const PublicKey& key, const Digest& digest,
                  std::span<const std::byte> signature) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(key.pkey, nullptr), &EVP_PKEY_CTX_free);
  // Setting the digest type makes verification match the signature against a SHA-512 DigestInfo of
  // digest; any setup failure counts as not verified.
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha512()) != 1) {
    return false;
  }
  return EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(digest.data()),
                         digest.size()) == 1;
}

}  // namespace packager::crypto
