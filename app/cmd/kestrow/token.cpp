/*
 * Takes the token from the named file or, when no file is named, from the environment value. It
 * trims the token and refuses it when empty, oversized or spread over more than one line.
 */
#include "app/cmd/kestrow/token.h"

#include "app/cmd/kestrow/args.h"

namespace kestrow {

namespace {

constexpr std::size_t kMaxToken = 64 * 1024;

std::string Trim(std::string s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  // White space alone, or nothing, gives an empty string, which ReadToken treats as no token.
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

errorx::Result<std::string> ReadToken(const std::string& tokenFile, const char* environment) {
  if (tokenFile.empty()) {
    std::string token = Trim(environment ? environment : "");
    if (token.empty()) {
      return errorx::Fail(errorx::New(std::string("no access token: give --token-file FILE or "
                                                  "set the environment variable ") +
                                      kTokenEnv));
    }
    return token;
  }
  auto raw = internal::ReadPrivateFile(tokenFile, kMaxToken);
  if (!raw) return errorx::Fail(raw.error());
  // ReadPrivateFile may return more than the limit, so a size above 65536 means the file itself
  // was longer; the test's 65537-byte file lands here.
  if (raw->size() > kMaxToken) {
    return errorx::Fail(errorx::New("the token file " + tokenFile + " is too large"));
  }
  std::string token = Trim(std::move(*raw));
  if (token.empty()) return errorx::Fail(errorx::New("the token file " + tokenFile + " is empty"));
  if (token.find_first_of("\r\n") != std::string::npos) {
    return errorx::Fail(errorx::New("the token file " + tokenFile + " holds more than one line"));
  }
  return token;
}

}  // namespace kestrow
