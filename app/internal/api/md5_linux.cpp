/*
 * Md5 built on OpenSSL EVP. State holds the context and an ok flag. Reset initialises the context,
 * and Update feeds bytes only while ok. Once a step fails, ok stays false until the next Reset
 * succeeds. Hex finishes a copy of the context.
 */
#include <openssl/evp.h>

#include "app/internal/api/md5.h"

namespace api {

struct Md5::State {
  // EVP_MD_CTX_new may return null. Reset then leaves ok false, and every Hex call fails.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  bool ok = false;
};

Md5::Md5() : state_(std::make_unique<State>()) {
  Reset();
}

Md5::~Md5() = default;

void Md5::Reset() {
  state_->ok = state_->ctx && EVP_DigestInit_ex(state_->ctx.get(), EVP_md5(), nullptr) == 1;
}

void Md5::Update(std::span<const std::byte> bytes) {
  if (state_->ok) {
    state_->ok = EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()) == 1;
  }
}

errorx::Result<std::string> Md5::Hex() const {
  // The digest is taken from a copy, so the running one goes on.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!state_->ok || !copy || EVP_MD_CTX_copy_ex(copy.get(), state_->ctx.get()) != 1 ||
      EVP_DigestFinal_ex(copy.get(), digest, &len) != 1) {
    return errorx::Fail(errorx::New("error computing MD5"));
  }
  // For MD5, len is 16, so the result has 32 characters.
  return HexOf({digest, len});
}

}  // namespace api
