#include <windows.h>
// After windows.h, which bcrypt.h builds on.
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>

#include "app/internal/api/md5.h"

namespace api {
namespace {

bool Succeeded(NTSTATUS status) {
  return status >= 0;
}

struct HashDeleter {
  void operator()(void* h) const { BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(h)); }
};
using HashHandle = std::unique_ptr<void, HashDeleter>;

// The MD5 provider, opened once and kept for the life of the process; hash objects made from it
// may be used from any thread. Their memory is BCrypt's own.
struct Provider {
  BCRYPT_ALG_HANDLE alg = nullptr;
  NTSTATUS status = 0;
};

const Provider& Md5Provider() {
  static const Provider provider = [] {
    Provider p;
    p.status = BCryptOpenAlgorithmProvider(&p.alg, BCRYPT_MD5_ALGORITHM, nullptr, 0);
    return p;
  }();
  return provider;
}

}  // namespace

struct Md5::State {
  HashHandle hash;
  NTSTATUS status = 0;
};

Md5::Md5() : state_(std::make_unique<State>()) {
  Reset();
}

Md5::~Md5() = default;

void Md5::Reset() {
  BCRYPT_HASH_HANDLE h = nullptr;
  const Provider& provider = Md5Provider();
  state_->status = provider.status;
  if (Succeeded(state_->status)) {
    state_->status = BCryptCreateHash(provider.alg, &h, nullptr, 0, nullptr, 0, 0);
  }
  state_->hash.reset(Succeeded(state_->status) ? h : nullptr);
}

void Md5::Update(std::span<const std::byte> bytes) {
  if (!Succeeded(state_->status) || !state_->hash) return;
  // BCryptHashData takes at most 4 GiB - 1 at once.
  while (!bytes.empty() && Succeeded(state_->status)) {
    const std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
    state_->status = BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(state_->hash.get()),
                                    reinterpret_cast<PUCHAR>(const_cast<std::byte*>(bytes.data())),
                                    static_cast<ULONG>(n), 0);
    bytes = bytes.subspan(n);
  }
}

errorx::Result<std::string> Md5::Hex() const {
  NTSTATUS status = state_->status;
  BCRYPT_HASH_HANDLE copy = nullptr;
  unsigned char digest[16];
  if (Succeeded(status) && state_->hash) {
    // The digest is finished on a duplicate, so the running one goes on.
    status = BCryptDuplicateHash(static_cast<BCRYPT_HASH_HANDLE>(state_->hash.get()), &copy,
                                 nullptr, 0, 0);
  }
  HashHandle owned(Succeeded(status) ? copy : nullptr);
  if (Succeeded(status) && owned) status = BCryptFinishHash(copy, digest, sizeof digest, 0);
  if (!Succeeded(status) || !owned) {
    char text[64];
    std::snprintf(text, sizeof text, "error computing MD5: NTSTATUS %#lx",
                  static_cast<unsigned long>(status));
    return errorx::Fail(errorx::New(text));
  }
  return HexOf(digest);
}

}  // namespace api
