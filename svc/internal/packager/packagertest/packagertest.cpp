/*
 * Creates throwaway signing material for tests with OpenSSL. The Signer constructor generates an
 * RSA key of the requested size and at once wraps its public half in a self-signed certificate.
 * Sign then makes SHA-512 PKCS #1 v1.5 signatures with that same key. Any library failure aborts
 * the process through Die rather than returning an error, so a caller never holds a half-built
 * Signer.
 */
#include "svc/internal/packager/packagertest/packagertest.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>

namespace packagertest {
namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "packagertest: %s failed\n", what);
  std::abort();
}

std::string SelfSignedPem(EVP_PKEY* pkey) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  if (!cert) Die("X509_new");
  // Version value 2 is the zero-based encoding of X.509 v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  // Validity runs from now until 3600 seconds (one hour) later.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("release signing test"), -1, -1,
                             0);
  // The subject name is reused as the issuer, which makes the certificate self-signed.
  X509_set_issuer_name(cert.get(), name);
  if (X509_set_pubkey(cert.get(), pkey) != 1) Die("X509_set_pubkey");
  if (X509_sign(cert.get(), pkey, EVP_sha256()) == 0) Die("X509_sign");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) Die("PEM_write_bio_X509");
  char* data = nullptr;
  // The PEM text lives in the memory BIO, so it is copied into the string before the BIO is freed
  // on return.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

struct Signer::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

Signer::Signer(int bits) : key_(std::make_unique<Key>()) {
  key_->pkey = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (key_->pkey == nullptr) Die("EVP_RSA_gen");
  certPem_ = SelfSignedPem(key_->pkey);
}

Signer::~Signer() = default;

std::string Signer::Sign(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha512(), nullptr, key_->pkey) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    Die("EVP_DigestSignInit");
  }
  std::size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  // The first call passes a null buffer and only reports the maximum signature size. The second
  // call writes the signature and may lower len, which is why the string is resized afterwards.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1) Die("EVP_DigestSign");
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                     data.size()) != 1) {
    Die("EVP_DigestSign");
  }
  sig.resize(len);
  return sig;
}

std::string EcCertificatePem() {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  if (pkey == nullptr) Die("EVP_EC_gen");
  std::string pem = SelfSignedPem(pkey);
  // Only the public key survives, inside the PEM, so the key pair is freed as soon as the
  // certificate exists.
  EVP_PKEY_free(pkey);
  return pem;
}

}  // namespace packagertest
