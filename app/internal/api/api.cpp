/*
 * Implements the file API Handle over an HTTP client. Each operation cleans the item path, sends
 * one request through doWithRetryOnUnauthorized, and maps the status to a result or an error. That
 * helper builds the URL from the host, the fixed API prefix and the escaped path, adds a bearer
 * token from the token source, and resends after a 401 with a refreshed token. Uploads are
 * multipart bodies made of a JSON part and the file part: they are created with POST and, when
 * that fails, sent again as a PUT replacement. New fills in the default host and client, and the
 * handle's fields do not change after construction.
 */
#include "app/internal/api/api.h"

#include "app/internal/api/multipart.h"
#include "app/internal/api/timefmt.h"
#include "app/internal/api/wire.h"

#ifndef OSKEL_STORAGE_HOST
// Can be set at build time; DefaultHost returns this value.
#define OSKEL_STORAGE_HOST "files.vantoro-kestrow.com"
#endif

namespace api {
namespace {

// 256 << 20 is 268,435,456 bytes (256 MiB), the largest metadata or listing body that is read into
// memory.
constexpr std::size_t kMaxMetadataBytes = std::size_t{256} << 20;

// Tests compare against this text; for example, status 404 gives "Bad status 404".
errorx::Error BadStatus(int status) {
  return errorx::New("Bad status " + std::to_string(status));
}

// Drops the rest of a response that the operation does not use.
void Discard(httpx::Response& resp) {
  if (resp.body) resp.body->Close();
}

class handle : public Handle {
 public:
  handle(std::string host, AccessTokenGet getAccessToken, std::shared_ptr<httpx::Client> clt)
      : host_(std::move(host)), getAccessToken_(std::move(getAccessToken)), clt_(std::move(clt)) {}

  errorx::Result<IFileSystemItem> GetMetadata(const contextx::Sync& ctx,
                                              const std::string& path) override {
    std::string clean = cleanPath(path);
    auto resp = doWithRetryOnUnauthorized(ctx, "GET", clean, {}, "", nullptr);
    if (!resp) return errorx::Fail(resp.error());
    if (resp->status != 200) {
      Discard(*resp);
      // GetMetadata is the only operation that turns a 404 into ErrFileNotFound. DownloadFile,
      // MoveRenameTo and uploads report a 404 as a bad status, and DeleteItem accepts it.
      return errorx::Fail(resp->status == 404 ? ErrFileNotFound : BadStatus(resp->status));
    }
    // A body longer than kMaxMetadataBytes makes ReadAll fail, and that error is returned as it
    // is.
    auto body = resp->ReadAll(kMaxMetadataBytes);
    if (!body) return errorx::Fail(body.error());
    return decodeMetadata(*body, clean);
  }

  errorx::Result<std::unique_ptr<httpx::ResponseBody>> DownloadFile(const contextx::Sync& ctx,
                                                                    const std::string& path,
                                                                    std::int64_t offset,
                                                                    std::int64_t length) override {
    // The range comes from rangeHeader: offset 100 with length 50 gives "bytes=100-149", and a
    // length of 0 or less leaves the end open, as in "bytes=100-".
    auto resp = doWithRetryOnUnauthorized(ctx, "GET", cleanPath(path),
                                          {{"Range", rangeHeader(offset, length)}}, "download=true",
                                          nullptr);
    if (!resp) return errorx::Fail(resp.error());
    // 206 answers a range request; 200 is accepted too, for when the whole body is sent.
    if (resp->status != 200 && resp->status != 206) {
      Discard(*resp);
      return errorx::Fail(BadStatus(resp->status));
    }
    // The open body moves to the caller, who must read and close it; it is the only response not
    // closed here.
    return std::move(resp->body);
  }

  errorx::Result<std::string> UploadFile(const contextx::Sync& ctx, const std::string& path,
                                         File& file, ProgressCallback progress) override {
    auto info = file.Stat();
    if (!info) return errorx::Fail(info.error());
    // This runs before any request, so a time that cannot be written fails without contacting the
    // server.
    if (!info->modifiedAt.Writable()) {
      return errorx::Fail(errorx::New("error uploading " + info->name +
                                      ": modification time outside years 0 to 9999"));
    }
    // The UTC offset is taken for the modification instant itself, not for the current time.
    std::string modifiedAt =
        FormatRFC3339(info->modifiedAt, LocalOffsetSeconds(info->modifiedAt.seconds));
    std::string clean = cleanPath(path);

    // The etag wrapper sees every file byte read through it, and the progress wrapper sits on top
    // of it. Both are shared objects, so the PUT attempt reuses them after the rewind below.
    auto etag = std::make_shared<EtagUploader>(FileReadSeeker(file));
    auto counted = std::make_shared<ProgressUploader>(etag, std::move(progress));
    // Builds a fresh multipart body for each attempt. The JSON part declares info->size, the size
    // found when the upload began, and the file part is read through counted.
    auto send = [&](const char* method, std::string_view type) -> errorx::Result<std::string> {
      auto body = MultipartUploader::New(
          {MultipartPart{formFieldHeader("json"),
                         StringReadSeeker(createFilePayload(type, info->size, modifiedAt)),
                         std::nullopt},
           MultipartPart{formFileHeader("file", info->name), counted, info->size}});
      if (!body) return errorx::Fail(body.error());
      auto resp = doWithRetryOnUnauthorized(ctx, method, clean,
                                            {{"Content-Type", (*body)->ContentType()}}, "", *body);
      if (!resp) return errorx::Fail(resp.error());
      Discard(*resp);
      // The etag is computed from the bytes that were sent, not taken from the server; the
      // response is already closed at this point.
      if (resp->status == 200) return etag->getETAG();
      // A 500 becomes ErrFileAlreadyExist, but any failure of the POST still leads to the PUT
      // below, unless the size changed.
      if (resp->status == 500) return errorx::Fail(ErrFileAlreadyExist);
      return errorx::Fail(BadStatus(resp->status));
    };

    auto created = send("POST", kTypeFile);
    if (created) return created;
    // The declared size is stale: a replacement would fail the same way.
    if (errorx::Is(created.error(), ErrFileSizeChanged)) return created;
    // Whatever stopped the create, the file may exist already: send it again as a replacement.
    if (auto r = counted->Seek(0, SEEK_SET); !r) return errorx::Fail(r.error());
    // The empty type marks the replacement; the tests expect its JSON to begin with the size.
    return send("PUT", "");
  }

  errorx::Result<void> CreateDirectory(const contextx::Sync& ctx,
                                       const std::string& path) override {
    // A folder is created by a multipart body that holds only the JSON part.
    auto body = MultipartUploader::New({MultipartPart{
        formFieldHeader("json"), StringReadSeeker(R"({"type": "folder"})"), std::nullopt}});
    if (!body) return errorx::Fail(body.error());
    auto resp = doWithRetryOnUnauthorized(ctx, "POST", cleanPath(path),
                                          {{"Content-Type", (*body)->ContentType()}}, "", *body);
    if (!resp) return errorx::Fail(resp.error());
    Discard(*resp);
    if (resp->status != 200) return errorx::Fail(BadStatus(resp->status));
    return {};
  }

  errorx::Result<void> MoveRenameTo(const contextx::Sync& ctx, const std::string& path,
                                    const std::string& newParent,
                                    const std::string& newName) override {
    // An empty parent stays empty so the payload keeps the current parent. A given parent is
    // cleaned, so "/home//d/" is sent as "/home/d".
    std::string parent = newParent.empty() ? "" : cleanPath(newParent);
    // The unsized body is sent with chunked transfer encoding and no Content-Type.
    auto resp = doWithRetryOnUnauthorized(ctx, "PATCH", cleanPath(path), {}, "",
                                          httpx::BytesBodyUnsized(deletePayload(parent, newName)));
    if (!resp) return errorx::Fail(resp.error());
    Discard(*resp);
    if (resp->status != 200) return errorx::Fail(BadStatus(resp->status));
    return {};
  }

  errorx::Result<void> DeleteItem(const contextx::Sync& ctx, const std::string& path) override {
    // Outside the trash, deleting means moving the item into "/trash" and keeping its name.
    if (!path.starts_with("/trash")) return MoveRenameTo(ctx, path, "/trash", "");
    auto resp = doWithRetryOnUnauthorized(ctx, "DELETE", cleanPath(path), {}, "", nullptr);
    if (!resp) return errorx::Fail(resp.error());
    Discard(*resp);
    // A 404 counts as success, so deleting something already gone succeeds again.
    if (resp->status != 200 && resp->status != 404) return errorx::Fail(BadStatus(resp->status));
    return {};
  }

 private:
  // Sends one request; on 401 sends it again with a refreshed token, up to
  // kMaxUnauthorizedRetries times in a row, and then hands the last 401 to the caller.
  errorx::Result<httpx::Response> doWithRetryOnUnauthorized(
      const contextx::Sync& ctx, const char* method, const std::string& cleanedPath,
      const httpx::Headers& headers, std::string_view query, std::shared_ptr<httpx::Body> body) {
    std::string url = "https://";
    url.append(host_).append("/oskel/v1/files").append(escapePath(cleanedPath));
    // The query follows the escaped path, for example ".../files/home/range.bin?download=true".
    if (!query.empty()) url.append(1, '?').append(query);
    for (int attempt = 0;; ++attempt) {
      // Each attempt rewinds the body, so an upload retried after a 401 is sent again from its
      // first byte.
      if (body) ERRORX_TRY(body->Rewind());
      // Attempt 0 asks for a token with refresh false; every retry asks for a fresh one.
      auto token = getAccessToken_(ctx, attempt > 0);
      if (!token) return errorx::Fail(token.error());
      httpx::Request req{method, url, {}, body};
      for (const auto& h : headers) {
        // Any Authorization header from the caller is dropped, so the request carries exactly one
        // bearer header.
        if (h.first != "Authorization") req.headers.push_back(h);
      }
      req.headers.emplace_back("Authorization", "Bearer " + *token);
      auto resp = clt_->Do(ctx, std::move(req));
      if (!resp) return resp;
      // With kMaxUnauthorizedRetries at 3, attempts 0 to 3 make at most four requests. The fourth
      // 401 is returned as a response, and callers turn it into "Bad status 401".
      if (resp->status != 401 || attempt >= kMaxUnauthorizedRetries) return resp;
      // The 401 response is closed before the next attempt.
      Discard(*resp);
    }
  }

  const std::string host_;
  const AccessTokenGet getAccessToken_;
  const std::shared_ptr<httpx::Client> clt_;
};

}  // namespace

std::string_view DefaultHost() {
  return OSKEL_STORAGE_HOST;
}

std::unique_ptr<Handle> New(Options options) {
  // An empty host falls back to DefaultHost(), and a null client falls back to a new one.
  std::string host = options.host.empty() ? std::string(DefaultHost()) : options.host;
  auto client = options.client ? options.client : httpx::NewClient();
  return std::make_unique<handle>(std::move(host), std::move(options.getAccessToken),
                                  std::move(client));
}

}  // namespace api
