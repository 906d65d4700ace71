// Release signing keys for tests on Windows: CNG (bcrypt) makes the keys and signs, CryptoAPI
// (crypt32) encodes the certificates.
#include <windows.h>
// These build on the types of windows.h.
#include <bcrypt.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "svc/internal/packager/packagertest/packagertest.h"

namespace packagertest {
namespace {

// Prints the failing call and its status or error code in hex, then aborts. Every failure path in
// this file ends here, so no function returns an error to tests.
[[noreturn]] void Die(const char* what, long code = 0) {
  std::fprintf(stderr, "packagertest: %s failed (%#lx)\n", what, static_cast<unsigned long>(code));
  std::abort();
}

// NTSTATUS values are negative only for errors, so success and warning codes both pass.
void Check(NTSTATUS status, const char* what) {
  if (status < 0) Die(what, status);
}

BCRYPT_ALG_HANDLE OpenAlg(const wchar_t* name) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  Check(BCryptOpenAlgorithmProvider(&alg, name, nullptr, 0), "BCryptOpenAlgorithmProvider");
  return alg;
}

// Hashes data in one shot with a freshly opened provider. The output length comes from the
// provider's BCRYPT_HASH_LENGTH property, for example 64 bytes for SHA-512.
std::vector<BYTE> Digest(const wchar_t* algorithm, const void* data, std::size_t size) {
  BCRYPT_ALG_HANDLE alg = OpenAlg(algorithm);
  BCRYPT_HASH_HANDLE hash = nullptr;
  Check(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0), "BCryptCreateHash");
  Check(BCryptHashData(hash, static_cast<PUCHAR>(const_cast<void*>(data)),
                       static_cast<ULONG>(size), 0),
        "BCryptHashData");
  DWORD len = 0, got = 0;
  Check(BCryptGetProperty(alg, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&len), sizeof len,
                          &got, 0),
        "BCryptGetProperty");
  std::vector<BYTE> out(len);
  Check(BCryptFinishHash(hash, out.data(), len, 0), "BCryptFinishHash");
  BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(alg, 0);
  return out;
}

// A PKCS #1 v1.5 signature over SHA-512 of data, most significant byte first.
std::vector<BYTE> SignSha512(BCRYPT_KEY_HANDLE key, const void* data, std::size_t size) {
  // CNG signs a precomputed digest, so the data is hashed first. The padding info names SHA-512 so
  // that the signature carries that algorithm's identifier.
  std::vector<BYTE> digest = Digest(BCRYPT_SHA512_ALGORITHM, data, size);
  BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA512_ALGORITHM};
  ULONG len = 0;
  // A null output buffer asks only for the signature length, which then sizes sig.
  Check(BCryptSignHash(key, &padding, digest.data(), static_cast<ULONG>(digest.size()), nullptr, 0,
                       &len, BCRYPT_PAD_PKCS1),
        "BCryptSignHash");
  std::vector<BYTE> sig(len);
  Check(BCryptSignHash(key, &padding, digest.data(), static_cast<ULONG>(digest.size()), sig.data(),
                       len, &len, BCRYPT_PAD_PKCS1),
        "BCryptSignHash");
  sig.resize(len);
  return sig;
}

// Same two-call pattern: the first call sizes the blob and the second fills it.
std::vector<BYTE> Export(BCRYPT_KEY_HANDLE key, const wchar_t* type) {
  ULONG len = 0;
  Check(BCryptExportKey(key, nullptr, type, nullptr, 0, &len, 0), "BCryptExportKey");
  std::vector<BYTE> blob(len);
  Check(BCryptExportKey(key, nullptr, type, blob.data(), len, &len, 0), "BCryptExportKey");
  blob.resize(len);
  return blob;
}

// Encodes a CryptoAPI structure as DER with a size-then-fill pair of calls. Failures report
// GetLastError.
std::vector<BYTE> Encode(LPCSTR type, const void* value) {
  DWORD len = 0;
  if (!CryptEncodeObjectEx(X509_ASN_ENCODING, type, value, 0, nullptr, nullptr, &len)) {
    Die("CryptEncodeObjectEx", static_cast<long>(GetLastError()));
  }
  std::vector<BYTE> out(len);
  if (!CryptEncodeObjectEx(X509_ASN_ENCODING, type, value, 0, nullptr, out.data(), &len)) {
    Die("CryptEncodeObjectEx", static_cast<long>(GetLastError()));
  }
  out.resize(len);
  return out;
}

// The DER RSAPublicKey of a CNG RSA public key.
std::vector<BYTE> RsaPublicKeyDer(BCRYPT_KEY_HANDLE key) {
  // The CNG blob is a BCRYPT_RSAKEY_BLOB header followed by the public exponent and then the
  // modulus, both most significant byte first.
  const std::vector<BYTE> cng = Export(key, BCRYPT_RSAPUBLIC_BLOB);
  BCRYPT_RSAKEY_BLOB header;
  std::memcpy(&header, cng.data(), sizeof header);
  const BYTE* exponent = cng.data() + sizeof header;
  const BYTE* modulus = exponent + header.cbPublicExp;
  // CryptoAPI's form: PUBLICKEYSTRUC, RSAPUBKEY, the modulus least significant byte first.
  std::vector<BYTE> capi(sizeof(PUBLICKEYSTRUC) + sizeof(RSAPUBKEY) + header.cbModulus);
  PUBLICKEYSTRUC pks{PUBLICKEYBLOB, CUR_BLOB_VERSION, 0, CALG_RSA_KEYX};
  RSAPUBKEY rsa{0x31415352 /* "RSA1" */, header.BitLength, 0};
  // Folds the exponent's big-endian bytes into one integer. For example, bytes 01 00 01 give ((1
  // << 8 | 0) << 8) | 1 = 65537.
  for (ULONG i = 0; i < header.cbPublicExp; ++i) rsa.pubexp = (rsa.pubexp << 8) | exponent[i];
  std::memcpy(capi.data(), &pks, sizeof pks);
  std::memcpy(capi.data() + sizeof pks, &rsa, sizeof rsa);
  BYTE* out = capi.data() + sizeof pks + sizeof rsa;
  // Reverses the modulus into CryptoAPI's least-significant-first order, so out[0] takes the last
  // CNG byte.
  for (ULONG i = 0; i < header.cbModulus; ++i) out[i] = modulus[header.cbModulus - 1 - i];
  return Encode(RSA_CSP_PUBLICKEYBLOB, capi.data());
}

// A certificate of the given public key, named "release signing test", valid for an hour,
// signed with signer's key (PKCS #1 v1.5, SHA-512), as PEM text.
std::string MakeCertificatePem(CERT_PUBLIC_KEY_INFO spki, BCRYPT_KEY_HANDLE signer) {
  // The encoded name serves as both issuer and subject, so the certificate is self-issued.
  BYTE nameBuf[256];
  DWORD nameLen = sizeof nameBuf;
  if (!CertStrToNameA(X509_ASN_ENCODING, "CN=release signing test", CERT_X500_NAME_STR, nullptr,
                      nameBuf, &nameLen, nullptr)) {
    Die("CertStrToNameA", static_cast<long>(GetLastError()));
  }
  BYTE serial[] = {1};
  CERT_INFO info{};
  info.dwVersion = CERT_V3;
  info.SerialNumber = {sizeof serial, serial};
  info.SignatureAlgorithm.pszObjId = const_cast<LPSTR>(szOID_RSA_SHA512RSA);
  info.Issuer = {nameLen, nameBuf};
  info.Subject = {nameLen, nameBuf};
  GetSystemTimeAsFileTime(&info.NotBefore);
  ULARGE_INTEGER after{{info.NotBefore.dwLowDateTime, info.NotBefore.dwHighDateTime}};
  // FILETIME counts 100-nanosecond ticks, so one hour is 3600 × 10,000,000 = 36,000,000,000 ticks
  // added to NotBefore.
  after.QuadPart += 3600ull * 10'000'000;
  info.NotAfter = {after.LowPart, after.HighPart};
  info.SubjectPublicKeyInfo = spki;
  // Only the to-be-signed part is encoded at this point, because its DER bytes are what the
  // signature covers.
  std::vector<BYTE> tbs = Encode(X509_CERT_TO_BE_SIGNED, &info);

  std::vector<BYTE> sig = SignSha512(signer, tbs.data(), tbs.size());
  // CryptoAPI holds signatures least significant byte first and turns them round when encoding.
  std::reverse(sig.begin(), sig.end());
  CERT_SIGNED_CONTENT_INFO signedInfo{};
  signedInfo.ToBeSigned = {static_cast<DWORD>(tbs.size()), tbs.data()};
  signedInfo.SignatureAlgorithm.pszObjId = const_cast<LPSTR>(szOID_RSA_SHA512RSA);
  signedInfo.Signature = {static_cast<DWORD>(sig.size()), sig.data(), 0};
  std::vector<BYTE> der = Encode(X509_CERT, &signedInfo);

  DWORD len = 0;
  if (!CryptBinaryToStringA(der.data(), static_cast<DWORD>(der.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &len)) {
    Die("CryptBinaryToStringA", static_cast<long>(GetLastError()));
  }
  std::string pem(len, '\0');
  if (!CryptBinaryToStringA(der.data(), static_cast<DWORD>(der.size()), CRYPT_STRING_BASE64HEADER,
                            pem.data(), &len)) {
    Die("CryptBinaryToStringA", static_cast<long>(GetLastError()));
  }
  pem.resize(len);
  while (!pem.empty() && pem.back() == '\0') pem.pop_back();
  return pem;
}

BCRYPT_KEY_HANDLE NewRsaKey(int bits) {
  // The provider handle is opened once, on the first call, and is shared by every later key. It is
  // never closed.
  static BCRYPT_ALG_HANDLE rsa = OpenAlg(BCRYPT_RSA_ALGORITHM);
  BCRYPT_KEY_HANDLE key = nullptr;
  Check(BCryptGenerateKeyPair(rsa, &key, static_cast<ULONG>(bits), 0), "BCryptGenerateKeyPair");
  // The key must be finalized after generation before it can sign or be exported.
  Check(BCryptFinalizeKeyPair(key, 0), "BCryptFinalizeKeyPair");
  return key;
}

}  // namespace

struct Signer::Key {
  BCRYPT_KEY_HANDLE key = nullptr;
  ~Key() {
    if (key != nullptr) BCryptDestroyKey(key);
  }
};

Signer::Signer(int bits) : key_(std::make_unique<Key>()) {
  key_->key = NewRsaKey(bits);
  std::vector<BYTE> der = RsaPublicKeyDer(key_->key);
  // spki points into der and kNullParams, and both stay alive until MakeCertificatePem has encoded
  // the certificate.
  static BYTE kNullParams[] = {0x05, 0x00};
  CERT_PUBLIC_KEY_INFO spki{};
  spki.Algorithm.pszObjId = const_cast<LPSTR>(szOID_RSA_RSA);
  spki.Algorithm.Parameters = {sizeof kNullParams, kNullParams};
  spki.PublicKey = {static_cast<DWORD>(der.size()), der.data(), 0};
  // The certificate is signed with the same key it certifies.
  certPem_ = MakeCertificatePem(spki, key_->key);
}

Signer::~Signer() = default;

std::string Signer::Sign(std::string_view data) const {
  // The signature bytes are returned unchanged, most significant byte first.
  std::vector<BYTE> sig = SignSha512(key_->key, data.data(), data.size());
  return std::string(reinterpret_cast<const char*>(sig.data()), sig.size());
}

std::string EcCertificatePem() {
  static BCRYPT_ALG_HANDLE ec = OpenAlg(BCRYPT_ECDSA_P256_ALGORITHM);
  BCRYPT_KEY_HANDLE key = nullptr;
  Check(BCryptGenerateKeyPair(ec, &key, 256, 0), "BCryptGenerateKeyPair");
  Check(BCryptFinalizeKeyPair(key, 0), "BCryptFinalizeKeyPair");
  // Only the public point is needed, so the key pair is destroyed once it has been exported.
  const std::vector<BYTE> blob = Export(key, BCRYPT_ECCPUBLIC_BLOB);
  BCryptDestroyKey(key);
  BCRYPT_ECCKEY_BLOB header;
  std::memcpy(&header, blob.data(), sizeof header);
  // An uncompressed point: 04, X, Y.
  std::vector<BYTE> point{0x04};
  // After its header the blob holds X and then Y, each cbKey bytes long. For P-256 cbKey is 32, so
  // with the leading 04 the point is 65 bytes.
  point.insert(point.end(), blob.begin() + sizeof header,
               blob.begin() + sizeof header + 2 * header.cbKey);
  static BYTE kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  CERT_PUBLIC_KEY_INFO spki{};
  spki.Algorithm.pszObjId = const_cast<LPSTR>(szOID_ECC_PUBLIC_KEY);
  spki.Algorithm.Parameters = {sizeof kP256, kP256};
  spki.PublicKey = {static_cast<DWORD>(point.size()), point.data(), 0};
  // Only the key inside matters; the certificate is signed by a throwaway RSA key.
  BCRYPT_KEY_HANDLE issuer = NewRsaKey(2048);
  std::string pem = MakeCertificatePem(spki, issuer);
  BCryptDestroyKey(issuer);
  return pem;
}

}  // namespace packagertest
