/*
 * Keeps the options a devserver::Server was started with, filled in with a data folder, tokens and
 * the chosen port, so Restart can start an equal server after Stop. When no data folder is named,
 * a TempDir made by Start holds the data, and the CA path is taken from the running server.
 */
#include "tools/testkit/server.h"

#include <utility>

namespace testkit {

DevServer::DevServer(devserver::Options options) : options_(std::move(options)) {}

errorx::Result<std::unique_ptr<DevServer>> DevServer::Start(devserver::Options options) {
  std::unique_ptr<DevServer> s(new DevServer(std::move(options)));
  if (s->options_.dataDir.empty()) {
    s->ownDir_ = std::make_unique<TempDir>("devserver");
    s->options_.dataDir = s->ownDir_->Path();
  }
  // Fixed tokens keep them across a restart.
  if (s->options_.token.empty()) s->options_.token = devserver::NewToken();
  if (s->options_.controlToken.empty()) s->options_.controlToken = devserver::NewToken();
  auto started = devserver::Server::Start(s->options_);
  if (!started) return errorx::Fail(started.error());
  s->server_ = std::move(*started);
  // Stored so that Restart binds the same port and clients built earlier keep a valid host.
  s->options_.port = s->server_->Port();
  // A self-signed certificate stays in the data folder and is found there again on restart.
  s->caFile_ = s->server_->CertFile().string();
  return s;
}

// Stop runs before the members are destroyed; ownDir_, declared first, is destroyed after server_,
// so the data folder outlives the server.
DevServer::~DevServer() {
  Stop();
}

std::shared_ptr<httpx::Client> DevServer::NewClient() const {
  return httpx::NewClient({.caFile = CaFile()});
}

api::AccessTokenGet DevServer::TokenSource() const {
  // The token is copied into the lambda, so the source works independently of the DevServer and
  // ignores both of its arguments.
  return [token = options_.token](const contextx::Sync&, bool) -> errorx::Result<std::string> {
    return token;
  };
}

api::Options DevServer::ApiOptions(std::shared_ptr<httpx::Client> client) const {
  return {.host = Host(),
          .getAccessToken = TokenSource(),
          .client = client ? std::move(client) : NewClient()};
}

void DevServer::Stop() {
  if (server_) server_->Stop();
}

// reset destroys the stopped server before a new one binds the same port from options_.
errorx::Error DevServer::Restart() {
  if (server_) {
    server_->Stop();
    server_.reset();
  }
  auto started = devserver::Server::Start(options_);
  if (!started) return started.error();
  server_ = std::move(*started);
  return {};
}

}  // namespace testkit
