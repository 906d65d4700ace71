/*
 * Drives a development server that lives in another process over HTTP, with two clients: one for
 * the hosting server, which makes and removes servers, and one for the test's own server. Start
 * finds the hosting server, asks it for a server and fills the host, port, tokens and certificate
 * from its JSON answer; the destructor asks for that server's removal. Every fault, hold, share,
 * journal and stats call goes through Control, which picks the target and token from the path and
 * turns a transport failure or any status other than 200 into an error.
 */
#include "tools/testkit/remote.h"

#include <nlohmann/json.hpp>

namespace testkit {

namespace {
// Gives text such as "POST /control/v1/faults: status 503 busy" for that what, status 503 and body
// "busy".
errorx::Error Answered(const std::string& what, int status, const std::string& body) {
  return errorx::New(what + ": status " + std::to_string(status) + " " + body);
}
}  // namespace

bool RemoteDevServer::Available() {
  return internal::FindHosting().has_value();
}

errorx::Result<std::string> RemoteDevServer::Control(const std::string& method,
                                                     const std::string& path,
                                                     const std::string& body) {
  // The context lives until the whole body is read; stop() ends it only after ReadAll.
  auto [ctx, stop] = contextx::New();
  // Servers are made and removed by the hosting server; everything else is asked of the
  // test's own server, with its own control token.
  const bool toHosting = path.rfind("/control/v1/servers", 0) == 0;
  httpx::Request req{method,
                     "https://" + (toHosting ? hostingHost_ : Host()) + path,
                     {{"Authorization", "Bearer " + (toHosting ? hostingToken_ : controlToken_)}},
                     nullptr};
  // A POST always carries a JSON body, "{}" when none is given; other methods send one only when
  // it is given, so the destructor's DELETE sends none.
  if (!body.empty() || method == "POST") {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = httpx::BytesBody(body.empty() ? "{}" : body);
  }
  auto resp = (toHosting ? hosting_ : own_)->Do(ctx, std::move(req));
  // A transport failure is carried into text, so the single check below covers both the request
  // and the reading of its body.
  auto text = resp ? resp->ReadAll() : errorx::Result<std::string>(errorx::Fail(resp.error()));
  stop();
  if (!text) return errorx::Fail(errorx::Wrap(method + " " + path, text.error()));
  if (resp->status != 200) return errorx::Fail(Answered(method + " " + path, resp->status, *text));
  return std::move(*text);
}

errorx::Result<std::unique_ptr<RemoteDevServer>> RemoteDevServer::Start() {
  return Start(Options{});
}

errorx::Result<std::unique_ptr<RemoteDevServer>> RemoteDevServer::Start(Options options) {
  auto hosting = internal::FindHosting();
  if (!hosting) return errorx::Fail(hosting.error());
  // The hosting client must exist before the Control call below, because that path is sent through
  // hosting_; own_ can be made only once the certificate is known.
  std::unique_ptr<RemoteDevServer> s(new RemoteDevServer());
  s->hostingHost_ = hosting->host;
  s->hostingToken_ = hosting->controlToken;
  s->hosting_ = httpx::NewClient({.caFile = hosting->caFile});
  nlohmann::json ask = nlohmann::json::object();
  if (!options.host.empty()) ask["host"] = options.host;
  if (!options.certFile.empty()) ask["certFile"] = options.certFile;
  if (!options.keyFile.empty()) ask["keyFile"] = options.keyFile;
  auto answer = s->Control("POST", "/control/v1/servers", ask.dump());
  if (!answer) return errorx::Fail(answer.error());
  // Parsing without exceptions yields a discarded value on malformed text, which is checked next.
  auto j = nlohmann::json::parse(*answer, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return errorx::Fail(errorx::New("unreadable answer of the hosting server: " + *answer));
  }
  // Fields missing from the answer fall back to empty strings and port 0.
  s->host_ = j.value("host", "");
  s->port_ = j.value("port", 0);
  s->token_ = j.value("token", "");
  s->controlToken_ = j.value("controlToken", "");
  s->certFile_ = j.value("certFile", "");
  s->dataDir_ = j.value("dataDir", "");
  // certFile_ is the hosting server's path; LocalPath turns it into one this program can open.
  s->caFile_ = internal::LocalPath(s->certFile_);
  s->own_ = s->NewClient();
  return s;
}

// The server is removed by its port, and the outcome is dropped because a destructor has no way to
// return it.
RemoteDevServer::~RemoteDevServer() {
  (void)Control("DELETE", "/control/v1/servers/" + std::to_string(port_));
}

std::string RemoteDevServer::Host() const {
  return host_ + ":" + std::to_string(port_);
}

std::string RemoteDevServer::ServerKeyFile() const {
  // A self-signed server keeps its key beside its certificate.
  const auto slash = certFile_.find_last_of('/');
  // For example, "/data/s1/cert.pem" gives "/data/s1/key.pem", and a name with no slash gives just
  // "key.pem".
  return certFile_.substr(0, slash == std::string::npos ? 0 : slash + 1) + "key.pem";
}

std::shared_ptr<httpx::Client> RemoteDevServer::NewClient() const {
  return httpx::NewClient({.caFile = caFile_});
}

errorx::Error RemoteDevServer::FailNext(const std::string& path, int status, int count,
                                        const std::string& body) {
  // The answer text is dropped: an empty Error means the fault was armed.
  auto r = Control(
      "POST", "/control/v1/faults",
      nlohmann::json{
          {"kind", "fail"}, {"path", path}, {"status", status}, {"count", count}, {"body", body}}
          .dump());
  return r ? errorx::Error{} : r.error();
}

errorx::Error RemoteDevServer::UnauthorizedNext(int count) {
  auto r = Control("POST", "/control/v1/faults",
                   nlohmann::json{{"kind", "unauthorized"}, {"count", count}}.dump());
  return r ? errorx::Error{} : r.error();
}

errorx::Error RemoteDevServer::CutNextDownload(const std::string& path, std::uint64_t afterBytes) {
  auto r = Control("POST", "/control/v1/faults",
                   nlohmann::json{{"kind", "cut"}, {"path", path}, {"after", afterBytes}}.dump());
  return r ? errorx::Error{} : r.error();
}

// Only a transport failure or a status other than 200 counts as an error here; the answer is not
// read.
errorx::Error RemoteDevServer::WaitNoneHeld() {
  auto r = Control("POST", "/control/v1/held", R"({"none":true})");
  return r ? errorx::Error{} : r.error();
}

errorx::Error RemoteDevServer::AddShare(const Share& share) {
  auto r = Control("POST", "/control/v1/shares",
                   nlohmann::json{{"id", share.id},
                                  {"name", share.name},
                                  {"type", share.folder ? "folder" : "file"},
                                  {"readOnly", share.readOnly},
                                  {"content", share.content}}
                       .dump());
  return r ? errorx::Error{} : r.error();
}

// Sends raw bytes with PUT and no JSON content type, so it calls own_ directly instead of Control,
// using the same control token; relPath goes into the URL as given.
errorx::Error RemoteDevServer::PublishDownload(const std::string& relPath,
                                               const std::string& bytes) {
  auto [ctx, stop] = contextx::New();
  auto resp = own_->Do(ctx, httpx::Request{"PUT",
                                           "https://" + Host() + "/control/v1/downloads/" + relPath,
                                           {{"Authorization", "Bearer " + controlToken_}},
                                           httpx::BytesBody(bytes)});
  auto text = resp ? resp->ReadAll() : errorx::Result<std::string>(errorx::Fail(resp.error()));
  stop();
  if (!text) return errorx::Wrap("PUT " + relPath, text.error());
  if (resp->status != 200) return Answered("PUT " + relPath, resp->status, *text);
  return {};
}

errorx::Error RemoteDevServer::Hang() {
  auto r = Control("POST", "/control/v1/faults", R"({"kind":"hang"})");
  return r ? errorx::Error{} : r.error();
}

errorx::Error RemoteDevServer::Resume() {
  auto r = Control("POST", "/control/v1/faults", R"({"kind":"resume"})");
  return r ? errorx::Error{} : r.error();
}

// The answer's "held" must be true; a false or unreadable answer is reported as the server
// stopping before n requests were held.
errorx::Error RemoteDevServer::WaitHeld(int n) {
  auto r = Control("POST", "/control/v1/held", nlohmann::json{{"count", n}}.dump());
  if (!r) return r.error();
  auto j = nlohmann::json::parse(*r, nullptr, false);
  if (j.is_discarded() || !j.value("held", false)) return errorx::New("server stopped first");
  return {};
}

// The journal path starts with the servers prefix, so Control asks the hosting server for it. Each
// array element becomes one entry, and any field it lacks stays empty.
errorx::Result<std::vector<devserver::JournalEntry>> RemoteDevServer::Journal() {
  auto r = Control("GET", "/control/v1/servers/" + std::to_string(port_) + "/journal");
  if (!r) return errorx::Fail(r.error());
  auto j = nlohmann::json::parse(*r, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return errorx::Fail(errorx::New("unreadable journal"));
  std::vector<devserver::JournalEntry> out;
  for (const auto& e : j) {
    devserver::JournalEntry entry;
    entry.method = e.value("method", "");
    entry.target = e.value("target", "");
    entry.path = e.value("path", "");
    entry.range = e.value("range", "");
    entry.userAgents = e.value("userAgents", std::vector<std::string>{});
    entry.contentType = e.value("contentType", "");
    entry.contentLength = e.value("contentLength", "");
    entry.transferEncoding = e.value("transferEncoding", "");
    entry.body = e.value("body", "");
    entry.uploadJson = e.value("uploadJson", "");
    entry.uploadFilename = e.value("uploadFilename", "");
    entry.uploadDisposition = e.value("uploadDisposition", "");
    out.push_back(std::move(entry));
  }
  return out;
}

errorx::Error RemoteDevServer::ClearJournal() {
  auto r = Control("DELETE", "/control/v1/servers/" + std::to_string(port_) + "/journal");
  return r ? errorx::Error{} : r.error();
}

errorx::Result<RemoteDevServer::Stats> RemoteDevServer::GetStats() {
  auto r = Control("GET", "/control/v1/stats");
  if (!r) return errorx::Fail(r.error());
  auto j = nlohmann::json::parse(*r, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return errorx::Fail(errorx::New("unreadable stats"));
  // Counts missing from the answer read as 0.
  return Stats{j.value("requests", std::uint64_t{0}), j.value("fullHandshakes", std::uint64_t{0})};
}

}  // namespace testkit
