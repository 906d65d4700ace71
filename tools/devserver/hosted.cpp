// Control routes of a server that hosts further servers (Options::hostsServers):
//
//   POST   /control/v1/servers              {"host"?, "port"?, "token"?, "controlToken"?,
//                                            "certFile"?, "keyFile"?}  -> the new server
//   POST   /control/v1/servers/<port>/stop     stops it, keeping its data, port and tokens
//   POST   /control/v1/servers/<port>/restart  starts it again as it was
//   DELETE /control/v1/servers/<port>          stops it for good and removes its data folder
//   GET    /control/v1/servers/<port>/journal  its journal, as GET /control/v1/journal answers
//   DELETE /control/v1/servers/<port>/journal  empties it
//
// The journal routes serve tests whose own connection to the server is meant to fail (a
// server under a name its certificate does not carry).
//
// A new server's data folder is made below this server's own; the answer names its host, port,
// certificate file, tokens and data folder.
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "tools/devserver/server.h"

namespace devserver {
namespace {

// Every error answer has the same shape, a JSON object with one "error" string, and the status
// given.
void Fail(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(nlohmann::json{{"error", message}}.dump(), "application/json");
}

// Only a request with exactly one Authorization header passes. That header must read "Bearer "
// followed by the token, so a second header is refused even if one of them matches.
bool Authorised(const httplib::Request& req, const std::string& token) {
  return req.get_header_value_count("Authorization") == 1 &&
         req.get_header_value("Authorization") == "Bearer " + token;
}

nlohmann::json Describe(const Options& o, int port) {
  return {{"host", o.host},
          {"port", port},
          {"certFile", o.certFile.string()},
          {"token", o.token},
          {"controlToken", o.controlToken},
          {"dataDir", o.dataDir.string()}};
}

}  // namespace

void Server::RegisterHostedServerRoutes() {
  auto& http = *http_;

  http.Post("/control/v1/servers", [this](const httplib::Request& req, httplib::Response& res) {
    if (!Authorised(req, options_.controlToken)) return Fail(res, 401, "unauthorized");
    // An empty body means all defaults. parse is called with exceptions off, so bad JSON comes
    // back as a discarded value rather than throwing.
    auto j = req.body.empty() ? nlohmann::json::object()
                              : nlohmann::json::parse(req.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Fail(res, 400, "invalid server");
    Options o;
    bool ownDataDir = false;
    // json::value throws when a key is present with the wrong type (for example "port": "x"), and
    // that becomes a 400 like unreadable JSON.
    try {
      o.host = j.value("host", std::string("127.0.0.1"));
      o.port = j.value("port", 0);
      o.token = j.value("token", std::string());
      o.controlToken = j.value("controlToken", std::string());
      o.certFile = j.value("certFile", std::string());
      o.keyFile = j.value("keyFile", std::string());
    } catch (const nlohmann::json::exception&) {
      return Fail(res, 400, "invalid server");
    }
    {
      std::lock_guard lock(hostedMu_);
      // The counter is raised under hostedMu_, so concurrent requests get distinct folders below
      // servers/, such as s1, then s2.
      o.dataDir = options_.dataDir / "servers" / ("s" + std::to_string(++hostedCount_));
    }
    std::error_code ec;
    // Clears whatever a previous run left in a folder of the same name, so the new server starts
    // on an empty drive.
    std::filesystem::remove_all(o.dataDir, ec);
    std::filesystem::create_directories(o.dataDir, ec);
    if (ec) return Fail(res, 500, "error making data folder: " + ec.message());
    ownDataDir = true;
    auto started = Server::Start(o);
    if (!started) return Fail(res, 400, started.error().Message());
    // The answer takes its values from the started server's own options, because Start may have
    // filled in the tokens and certificate files. The port is read back from the server, since a
    // requested port of 0 binds any free one.
    Options as = (*started)->options_;
    as.port = (*started)->Port();
    res.set_content(Describe(as, as.port).dump(), "application/json");
    std::lock_guard lock(hostedMu_);
    // The entry is keyed by the real port and keeps the completed options, so restart and the
    // routes below find it under the number the answer gave.
    hosted_[as.port] = Hosted{as, std::move(*started), ownDataDir};
  });

  // Shared by the per-port routes below. It checks the control token, reads the port from the path
  // and runs fn on the entry while holding hostedMu_, so fn never overlaps a create, another fn or
  // a delete. Answers "{}" when fn sets no body.
  auto withHosted = [this](const httplib::Request& req, httplib::Response& res,
                           const std::function<void(Hosted&)>& fn) {
    if (!Authorised(req, options_.controlToken)) return Fail(res, 401, "unauthorized");
    int port = 0;
    try {
      // The regex lets only digits through, but stoi still throws out_of_range on a digit string
      // too long for int; that becomes a 400.
      port = std::stoi(req.matches[1].str());
    } catch (const std::exception&) {
      return Fail(res, 400, "invalid port");
    }
    std::lock_guard lock(hostedMu_);
    auto it = hosted_.find(port);
    if (it == hosted_.end()) return Fail(res, 404, "no such server");
    fn(it->second);
    if (res.body.empty()) res.set_content("{}", "application/json");
  };

  http.Post(R"(/control/v1/servers/(\d+)/stop)",
            [withHosted](const httplib::Request& req, httplib::Response& res) {
              // Destroying the server runs its Stop. The entry and its options stay, so the port,
              // tokens and data folder can be reused by restart.
              withHosted(req, res, [](Hosted& h) { h.server.reset(); });
            });
  http.Post(R"(/control/v1/servers/(\d+)/restart)",
            [withHosted](const httplib::Request& req, httplib::Response& res) {
              withHosted(req, res, [&](Hosted& h) {
                // The old server is released first so its port is free before the new one binds to
                // the same number from h.options.
                h.server.reset();
                auto started = Server::Start(h.options);
                // When the new start fails, h.server is left empty and the entry remains, so a
                // later restart can try again.
                if (!started) return Fail(res, 500, started.error().Message());
                h.server = std::move(*started);
              });
            });
  http.Get(R"(/control/v1/servers/(\d+)/journal)",
           [withHosted](const httplib::Request& req, httplib::Response& res) {
             withHosted(req, res, [&](Hosted& h) {
               // A stopped server has no journal to read, so this answers 409 rather than an empty
               // list.
               if (!h.server) return Fail(res, 409, "server stopped");
               res.set_content(JournalJson(h.server->journal().Entries()), "application/json");
             });
           });
  http.Delete(R"(/control/v1/servers/(\d+)/journal)",
              [withHosted](const httplib::Request& req, httplib::Response& res) {
                withHosted(req, res, [&](Hosted& h) {
                  // Emptying the journal of a stopped server does nothing and still answers "{}".
                  if (h.server) h.server->journal().Clear();
                });
              });
  http.Delete(R"(/control/v1/servers/(\d+))",
              [this](const httplib::Request& req, httplib::Response& res) {
                if (!Authorised(req, options_.controlToken)) return Fail(res, 401, "unauthorized");
                int port = 0;
                try {
                  port = std::stoi(req.matches[1].str());
                } catch (const std::exception&) {
                  return Fail(res, 400, "invalid port");
                }
                // The entry is moved out and erased under the lock, but the server is stopped
                // afterwards. That keeps hostedMu_ free while Stop waits for the server's threads.
                Hosted gone;
                {
                  std::lock_guard lock(hostedMu_);
                  auto it = hosted_.find(port);
                  if (it == hosted_.end()) return Fail(res, 404, "no such server");
                  gone = std::move(it->second);
                  hosted_.erase(it);
                }
                gone.server.reset();
                if (gone.ownDataDir) {
                  std::error_code ec;
                  std::filesystem::remove_all(gone.options.dataDir, ec);
                }
                res.set_content("{}", "application/json");
              });
}

}  // namespace devserver
