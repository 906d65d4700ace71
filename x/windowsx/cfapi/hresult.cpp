#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "x/windowsx/cfapi/cfapi.h"

namespace cfapi {
namespace {

// One error value per code, made on first use, so that codes compare by identity through
// errorx::Is; and the reverse map from identity to code for HRESULT::From.
struct Registry {
  std::mutex mu;
  std::unordered_map<std::uintptr_t, errorx::Error> byCode;    // guarded by mu
  std::unordered_map<const void*, std::uintptr_t> byIdentity;  // guarded by mu
};

Registry& TheRegistry() {
  static Registry* r = new Registry();  // lives for the whole process
  return *r;
}

const char* Suffix(std::uintptr_t code) {
  switch (code) {
    case 0x80070020:
      return " : sharing violation";
    case 0x80070178:
      return " : not a cloud file";
    case 0x8007017C:
      return " : cloud operation is not valid";
    case 0x8007018E:
      return " : canceled by user";
    default:
      return "";
  }
}

}  // namespace

std::string HRESULT::Text() const {
  char buf[96];
  const auto code = static_cast<unsigned long long>(code_);
  // Like printf's %#x: no "0x" before a zero.
  std::snprintf(buf, sizeof buf, code == 0 ? "nt_status (%llx%s)" : "nt_status (0x%llx%s)", code,
                Suffix(code_));
  return buf;
}

errorx::Error HRESULT::Err() const {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.byCode.find(code_);
  if (it != r.byCode.end()) return it->second;
  errorx::Error err = errorx::Sentinel(Text());
  r.byCode.emplace(code_, err);
  r.byIdentity.emplace(errorx::Identity(err), code_);
  return err;
}

bool HRESULT::Is(const errorx::Error& err) const {
  return errorx::Is(err, Err());
}

std::optional<HRESULT> HRESULT::From(const errorx::Error& err) {
  Registry& r = TheRegistry();
  for (errorx::Error e = err; e; e = e.Unwrap()) {
    std::lock_guard lock(r.mu);
    auto it = r.byIdentity.find(errorx::Identity(e));
    if (it != r.byIdentity.end()) return HRESULT(it->second);
  }
  return std::nullopt;
}

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    Close();
    h_ = o.h_;
    o.h_ = nullptr;
  }
  return *this;
}

CfProtectedHandle& CfProtectedHandle::operator=(CfProtectedHandle&& o) noexcept {
  if (this != &o) {
    Close();
    h_ = o.h_;
    o.h_ = nullptr;
  }
  return *this;
}

void CfProtectedHandle::Close() {
  if (h_ != nullptr) {
    CfCloseHandle(h_);
    h_ = nullptr;
  }
}

}  // namespace cfapi
