#include "tools/devserver/tls.h"

#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

namespace devserver {
namespace {

errorx::Error SslError(const std::string& what) {
  char buf[256] = {};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return errorx::New(what + ": " + buf);
}

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Whether the ECDSA signature's two numbers each fill all 32 bytes of P-256. Wine's certificate
// check turns the signature into the fixed-width form that its verifier takes by copying the
// numbers as they are, so a number with a leading zero byte (one signature in about 128) makes
// every check of the certificate fail there, and a Windows client under Wine refuses the server.
bool FullWidthSignature(const X509* cert) {
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(&sig, &alg, cert);
  if (sig == nullptr) return false;
  const unsigned char* p = sig->data;
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> ecdsa(
      d2i_ECDSA_SIG(nullptr, &p, sig->length), &ECDSA_SIG_free);
  if (!ecdsa) return false;
  return BN_num_bytes(ECDSA_SIG_get0_r(ecdsa.get())) == 32 &&
         BN_num_bytes(ECDSA_SIG_get0_s(ecdsa.get())) == 32;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

errorx::Result<CertificateFiles> EnsureSelfSignedCertificate(const std::filesystem::path& dir) {
  CertificateFiles files{dir / "cert.pem", dir / "key.pem"};
  std::error_code ec;
  if (std::filesystem::exists(files.cert, ec) && std::filesystem::exists(files.key, ec)) {
    return files;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) return errorx::Fail(SslError("error generating key"));
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  if (!cert) return errorx::Fail(SslError("error creating certificate"));
  X509_set_version(cert.get(), 2);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_new(), &BN_free);
  if (!bn || BN_rand(bn.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return errorx::Fail(SslError("error making serial number"));
  }
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("devserver"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  if (!AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost")) {
    return errorx::Fail(SslError("error adding certificate extensions"));
  }
  // Signing is randomised: signed again until the signature suits every client.
  for (int attempt = 0;; ++attempt) {
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
      return errorx::Fail(SslError("error signing certificate"));
    }
    if (FullWidthSignature(cert.get())) break;
    if (attempt == 100) return errorx::Fail(errorx::New("no full-width signature in 100 tries"));
  }
  std::filesystem::create_directories(dir, ec);
  {
    // The key file is created readable by its owner only.
    mode_t old = umask(077);
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(files.key.c_str(), "wb"));
    umask(old);
    if (!f ||
        PEM_write_PrivateKey(f.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
      return errorx::Fail(errorx::New("error writing " + files.key.string()));
    }
  }
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(files.cert.c_str(), "wb"));
  if (!f || PEM_write_X509(f.get(), cert.get()) != 1) {
    return errorx::Fail(errorx::New("error writing " + files.cert.string()));
  }
  return files;
}

}  // namespace devserver
