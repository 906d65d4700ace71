// Certificates through CryptoAPI (crypt32), digests and RSA verification through CNG (bcrypt).
#include <windows.h>
// These build on the types of windows.h.
#include <bcrypt.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "svc/internal/packager/crypto.h"

namespace packager::crypto {
namespace {

bool Succeeded(NTSTATUS status) {
  // This is the NT_SUCCESS rule: success and informational codes are non-negative, while warnings
  // and errors have the top bit set.
  return status >= 0;
}

errorx::Error StatusError(const char* what, NTSTATUS status) {
  char text[96];
  // %#lx prints the status in hex with a 0x prefix; snprintf truncates within the 96-byte buffer.
  std::snprintf(text, sizeof text, "%s: NTSTATUS %#lx", what, static_cast<unsigned long>(status));
  return errorx::New(text);
}

// A provider opened once and kept for the life of the process; CNG objects made from it may be
// used from any thread.
struct Provider {
  BCRYPT_ALG_HANDLE alg = nullptr;
  // The status of the open. A failure is kept too, so every later use reports it and it is never
  // retried.
  NTSTATUS status = 0;
};

const Provider& Open(const wchar_t* name) {
  // Only two algorithms are ever asked for: one slot each.
  static const Provider rsa = [] {
    Provider p;
    p.status = BCryptOpenAlgorithmProvider(&p.alg, BCRYPT_RSA_ALGORITHM, nullptr, 0);
    return p;
  }();
  static const Provider sha512 = [] {
    Provider p;
    p.status = BCryptOpenAlgorithmProvider(&p.alg, BCRYPT_SHA512_ALGORITHM, nullptr, 0);
    return p;
  }();
  // Both statics are initialised the first time Open runs, whatever name is given; any name other
  // than the RSA one gets the SHA-512 provider.
  return std::wcscmp(name, BCRYPT_RSA_ALGORITHM) == 0 ? rsa : sha512;
}

}  // namespace

struct PublicKey {
  BCRYPT_KEY_HANDLE key;
};

void KeyDeleter::operator()(PublicKey* key) const {
  if (key == nullptr) return;
  BCryptDestroyKey(key->key);
  delete key;
}

const errorx::Error ErrNotRSA = errorx::Sentinel("certificate key is not RSA");

errorx::Result<KeyPtr> CertificateKey(std::span<const std::byte> der) {
  PCCERT_CONTEXT cert =
      CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                   static_cast<DWORD>(der.size()));
  if (cert == nullptr) return errorx::Fail(errorx::New("x509: malformed certificate"));
  std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)> owned(
      cert, &CertFreeCertificateContext);
  const CERT_PUBLIC_KEY_INFO& spki = cert->pCertInfo->SubjectPublicKeyInfo;
  // Only the rsaEncryption OID is accepted; EC and other key types fail with ErrNotRSA.
  if (spki.Algorithm.pszObjId == nullptr ||
      std::strcmp(spki.Algorithm.pszObjId, szOID_RSA_RSA) != 0) {
    return errorx::Fail(ErrNotRSA);
  }

  // The key's RSAPublicKey structure, decoded into CryptoAPI's key blob: a PUBLICKEYSTRUC, an
  // RSAPUBKEY (bit length, exponent) and the modulus, least significant byte first.
  DWORD size = 0;
  // The first pass asks only for the size; the second fills a buffer of that size.
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, spki.PublicKey.pbData,
                           spki.PublicKey.cbData, 0, nullptr, nullptr, &size)) {
    return errorx::Fail(errorx::New("x509: unreadable public key"));
  }
  std::vector<BYTE> blob(size);
  // Checks that the decoded blob is long enough for both headers before they are read.
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, spki.PublicKey.pbData,
                           spki.PublicKey.cbData, 0, nullptr, blob.data(), &size) ||
      size < sizeof(PUBLICKEYSTRUC) + sizeof(RSAPUBKEY)) {
    return errorx::Fail(errorx::New("x509: unreadable public key"));
  }
  RSAPUBKEY rsa;
  // memcpy avoids an unaligned read of the RSAPUBKEY inside the byte buffer.
  std::memcpy(&rsa, blob.data() + sizeof(PUBLICKEYSTRUC), sizeof rsa);
  // A 2048-bit key gives a 256-byte modulus; a bit length not divisible by 8, or a blob shorter
  // than both headers plus the modulus, is refused.
  const std::size_t modulusLen = rsa.bitlen / 8;
  if (rsa.bitlen == 0 || rsa.bitlen % 8 != 0 ||
      size < sizeof(PUBLICKEYSTRUC) + sizeof(RSAPUBKEY) + modulusLen) {
    return errorx::Fail(errorx::New("x509: unreadable public key"));
  }
  const BYTE* modulusLE = blob.data() + sizeof(PUBLICKEYSTRUC) + sizeof(RSAPUBKEY);

  // CNG's public key blob: the header, then exponent and modulus, most significant byte first.
  BYTE exponent[4];
  std::size_t exponentLen = 0;
  // Writes the 32-bit exponent big-endian without leading zero bytes: 65537 (0x00010001) becomes
  // 01 00 01, so exponentLen is 3.
  for (int shift = 24; shift >= 0; shift -= 8) {
    const BYTE b = static_cast<BYTE>(rsa.pubexp >> shift);
    if (b != 0 || exponentLen > 0) exponent[exponentLen++] = b;
  }
  // An exponent of zero leaves no bytes and is refused.
  if (exponentLen == 0) return errorx::Fail(errorx::New("x509: unreadable public key"));
  std::vector<BYTE> cng(sizeof(BCRYPT_RSAKEY_BLOB) + exponentLen + modulusLen);
  BCRYPT_RSAKEY_BLOB header{};
  header.Magic = BCRYPT_RSAPUBLIC_MAGIC;
  header.BitLength = rsa.bitlen;
  header.cbPublicExp = static_cast<ULONG>(exponentLen);
  header.cbModulus = static_cast<ULONG>(modulusLen);
  std::memcpy(cng.data(), &header, sizeof header);
  std::memcpy(cng.data() + sizeof header, exponent, exponentLen);
  BYTE* modulusBE = cng.data() + sizeof header + exponentLen;
  // Reverses CryptoAPI's least-significant-first modulus into CNG's most-significant-first order.
  for (std::size_t i = 0; i < modulusLen; ++i) modulusBE[i] = modulusLE[modulusLen - 1 - i];

  const Provider& provider = Open(BCRYPT_RSA_ALGORITHM);
  if (!Succeeded(provider.status)) {
    return errorx::Fail(StatusError("error opening RSA provider", provider.status));
  }
  BCRYPT_KEY_HANDLE key = nullptr;
  const NTSTATUS status =
      BCryptImportKeyPair(provider.alg, nullptr, BCRYPT_RSAPUBLIC_BLOB, &key, cng.data(),
                          static_cast<ULONG>(cng.size()), 0);
  // The imported key handle is owned by the returned PublicKey and destroyed by KeyDeleter.
  if (!Succeeded(status)) return errorx::Fail(StatusError("error importing RSA key", status));
  return KeyPtr(new PublicKey{key});
}

errorx::Result<Digest> Sha512(std::span<const std::byte> data) {
  const Provider& provider = Open(BCRYPT_SHA512_ALGORITHM);
  if (!Succeeded(provider.status)) {
    return errorx::Fail(StatusError("sha512 failed", provider.status));
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
  NTSTATUS status = BCryptCreateHash(provider.alg, &hash, nullptr, 0, nullptr, 0, 0);
  if (!Succeeded(status)) return errorx::Fail(StatusError("sha512 failed", status));
  // Destroys the hash object on every return path.
  std::unique_ptr<void, decltype(&BCryptDestroyHash)> owned(hash, &BCryptDestroyHash);
  // BCryptHashData takes at most 4 GiB - 1 at once.
  while (!data.empty() && Succeeded(status)) {
    // Chunks of 1 GiB stay well under the ULONG limit; the loop ends at the first failing call,
    // with status holding that failure.
    const std::size_t n = std::min<std::size_t>(data.size(), std::size_t{1} << 30);
    status = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<std::byte*>(data.data())),
                            static_cast<ULONG>(n), 0);
    data = data.subspan(n);
  }
  Digest digest{};
  if (Succeeded(status)) {
    // Runs only when all data was hashed; the 64-byte buffer matches SHA-512's output size.
    status = BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(digest.data()),
                              static_cast<ULONG>(digest.size()), 0);
  }
  if (!Succeeded(status)) return errorx::Fail(StatusError("sha512 failed", status));
  return digest;
}

bool VerifyDigest(const PublicKey& key, const Digest& digest,
                  std::span<const std::byte> signature) {
  // Naming SHA-512 in the padding info makes CNG expect a PKCS #1 v1.5 encoding of a SHA-512
  // DigestInfo.
  BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA512_ALGORITHM};
  // Only status 0 counts; any other status, including an invalid-signature or bad-length result,
  // gives false.
  return BCryptVerifySignature(
             key.key, &padding, reinterpret_cast<PUCHAR>(const_cast<std::byte*>(digest.data())),
             static_cast<ULONG>(digest.size()),
             reinterpret_cast<PUCHAR>(const_cast<std::byte*>(signature.data())),
             static_cast<ULONG>(signature.size()), BCRYPT_PAD_PKCS1) == 0;
}

}  // namespace packager::crypto
