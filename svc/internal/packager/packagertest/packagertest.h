// Package packagertest: release signing keys for tests, made fresh at test time.
//
// A Signer holds an RSA key pair in memory and a self-signed X.509 certificate of its public
// key; it signs the way releases are signed (PKCS #1 v1.5 over SHA-512). Nothing is written to
// disk, so no private key ever lands in the repository. Safe from any thread once made.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace packagertest {

class Signer {
 public:
  // A new key of the given size. Stops the test program if the library fails.
  explicit Signer(int bits = 2048);
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // The self-signed certificate of the public key, PEM-encoded.
  const std::string& CertificatePem() const { return certPem_; }
  // The detached signature of data.
  std::string Sign(std::string_view data) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  std::string certPem_;
};

// A PEM certificate whose key is an elliptic-curve key (not usable to sign installers).
std::string EcCertificatePem();

}  // namespace packagertest
