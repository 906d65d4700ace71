/*
 * Runs the two checks made before a sync session starts, each turning a failure into one message
 * for the user. CheckServer tests the CA file when one is given, then asks the server for the
 * drive root with the bearer token and sorts the answer by status. CheckFolder makes the folder,
 * creates a probe file in it, converts the probe to a placeholder and reads its info back, then
 * removes the probe whatever the outcome.
 */
#include "app/cmd/kestrow/preflight.h"

#include "app/cmd/kestrow/system.h"
#include "common/httpx/httpx.h"
#include "x/dirx/dirx.h"
#include "x/windowsx/cfapi/cfapi.h"

namespace kestrow {

errorx::Error CheckServer(const contextx::Sync& ctx, const std::string& host,
                          const std::string& caFile, const std::string& token) {
  if (!caFile.empty()) {
    // Checked first so that an unreadable CA names the file rather than showing up as a connection
    // failure.
    if (!Readable(caFile)) {
      return errorx::New("cannot read the CA file " + caFile);
    }
  }
  auto client = httpx::NewClient({.caFile = caFile,
                                  .connectTimeout = std::chrono::seconds(15),
                                  .stallTimeout = std::chrono::seconds(30)});
  httpx::Request req;
  req.url = "https://" + host + "/oskel/v1/files/";
  req.headers.emplace_back("Authorization", "Bearer " + token);
  auto res = client->Do(ctx, std::move(req));
  if (!res) {
    // A cancelled context returns its own error rather than a reachability message.
    if (ctx.Err()) return ctx.Err();
    return errorx::New("cannot reach the server " + host + ": " + res.error().Message());
  }
  // Only the status matters, so the body is closed unread.
  if (res->body) res->body->Close();
  // 401 and 403 both mean a refused token; other non-2xx codes fall to the message below, so 404
  // gives "answered HTTP 404".
  if (res->status == 401 || res->status == 403) {
    return errorx::New("the server " + host + " refused the access token (HTTP " +
                       std::to_string(res->status) + "); check the token file or " +
                       "KESTROW_TOKEN");
  }
  if (res->status < 200 || res->status >= 300) {
    return errorx::New("the server " + host + " answered HTTP " + std::to_string(res->status) +
                       " for the drive's root");
  }
  return {};
}

errorx::Error CheckFolder(const std::string& folder) {
  auto fail = [&](const std::string& why) {
    return errorx::New("the folder " + folder + " cannot hold placeholders: " + why);
  };
  if (auto err = dirx::MakeFolders(folder)) return fail(err.Message());
  if (auto info = dirx::Stat(folder); !info || !info->Dir) return fail("it is not a folder");
  const std::string probe =
      Utf8(FsPath(folder) / (".kestrow-probe-" + std::to_string(CurrentProcessId())));
  if (auto err = CreateExclusive(probe)) {
    return fail("cannot create a file in it (" + err.Message() + ")");
  }
  errorx::Error err;
  {
    auto h = cfapi::CfOpenFileWithOplock(probe, cfapi::CfOpenFileFlagWriteAccess);
    if (!h) {
      err = h.error();
    } else if (auto conv = cfapi::CfConvertToPlaceholder(h->Get(), "/probe", 0)) {
      err = conv;
    } else if (auto info = cfapi::CfGetPlaceholderInfo(h->Get()); !info) {
      err = info.error();
    }
  }
  // A removal error is reported only when the probe itself succeeded, so the first failure is the
  // one shown.
  if (auto removed = dirx::Remove(probe); removed && !err) err = removed;
  if (err) return fail(err.Message());
  return {};
}

}  // namespace kestrow
