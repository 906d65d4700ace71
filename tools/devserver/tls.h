// TLS material of the development server.
//
// EnsureSelfSignedCertificate writes a fresh self-signed certificate for 127.0.0.1, ::1 and
// localhost, with its P-256 key, into dir ("cert.pem", and "key.pem" readable by the owner
// only), unless both files are already there. Clients trust the certificate file itself.
#pragma once

#include <filesystem>

#include "x/errorx/errorx.h"

namespace devserver {

struct CertificateFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};

errorx::Result<CertificateFiles> EnsureSelfSignedCertificate(const std::filesystem::path& dir);

}  // namespace devserver
