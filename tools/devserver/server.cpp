#include "tools/devserver/server.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <future>
#include <memory>
#include <mutex>

#include "tools/devserver/tls.h"

namespace devserver {
namespace {

// Set once, by whichever of its callers comes first.
struct OneShot {
  std::once_flag once;
  std::promise<void> done;
  void Signal() {
    std::call_once(once, [this] { done.set_value(); });
  }
};

int HandshakeMarkIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Attached to each connection's SSL object: its socket stays known to the server until the SSL
// object is freed, just before the socket is closed.
struct LiveSocket {
  Server* server;
  int fd;
};

void ForgetSocket(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  auto* live = static_cast<LiveSocket*>(ptr);
  if (live == nullptr) return;
  live->server->ForgetSocket(live->fd);
  delete live;
}

int LiveSocketIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &ForgetSocket);
  return index;
}

// Tracks each connection's socket, and counts its handshake once, as full or resumed.
void OnTlsInfo(const SSL* ssl, int where, int) {
  SSL* s = const_cast<SSL*>(ssl);
  auto* server = static_cast<Server*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (server == nullptr) return;
  if ((where & SSL_CB_HANDSHAKE_START) != 0 && SSL_get_ex_data(s, LiveSocketIndex()) == nullptr) {
    int fd = SSL_get_fd(s);
    if (fd >= 0) {
      SSL_set_ex_data(s, LiveSocketIndex(), new LiveSocket{server, fd});
      server->RememberSocket(fd);
    }
  }
  if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
  if (SSL_get_ex_data(s, HandshakeMarkIndex()) != nullptr) return;
  static int mark = 1;
  SSL_set_ex_data(s, HandshakeMarkIndex(), &mark);
  if (SSL_session_reused(s)) {
    server->resumedHandshakes.fetch_add(1);
  } else {
    server->fullHandshakes.fetch_add(1);
  }
}

}  // namespace

std::string NewToken() {
  return RandomHex();
}

errorx::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  if (options.dataDir.empty()) return errorx::Fail(errorx::New("no data folder given"));
  if (options.certFile.empty() != options.keyFile.empty()) {
    return errorx::Fail(errorx::New("a certificate needs its key and the other way round"));
  }
  if (options.certFile.empty()) {
    auto files = EnsureSelfSignedCertificate(options.dataDir);
    if (!files) return errorx::Fail(errorx::Wrap("error making certificate", files.error()));
    options.certFile = files->cert;
    options.keyFile = files->key;
  }
  if (options.token.empty()) options.token = NewToken();
  if (options.controlToken.empty()) options.controlToken = NewToken();

  std::unique_ptr<Server> s(new Server(std::move(options)));
  auto storage = Storage::Open(s->options_.dataDir);
  if (!storage) return errorx::Fail(errorx::Wrap("error opening data folder", storage.error()));
  s->storage_ = std::move(*storage);

  Server* self = s.get();
  bool tlsOk = false;
  s->http_ = std::make_unique<httplib::SSLServer>([self, &tlsOk](SSL_CTX& ctx) {
    tlsOk =
        SSL_CTX_use_certificate_chain_file(&ctx, self->options_.certFile.c_str()) == 1 &&
        SSL_CTX_use_PrivateKey_file(&ctx, self->options_.keyFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
        SSL_CTX_check_private_key(&ctx) == 1 &&
        SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) == 1;
    SSL_CTX_set_app_data(&ctx, self);
    SSL_CTX_set_info_callback(&ctx, &OnTlsInfo);
    return tlsOk;
  });
  if (!tlsOk || !s->http_->is_valid()) {
    return errorx::Fail(errorx::New("error loading certificate " + s->options_.certFile.string()));
  }
  int threads = s->options_.threads;
  // The listener asks for its task queue once it counts as running; only from then on does a
  // stop reach it (a stop before would be lost and the listener would wait for ever), so that
  // moment is signalled to Start.
  auto listening = std::make_shared<OneShot>();
  auto running = listening->done.get_future();
  s->http_->new_task_queue = [threads, listening] {
    listening->Signal();
    return new httplib::ThreadPool(static_cast<std::size_t>(threads));
  };
  s->http_->set_keep_alive_max_count(1000000);
  s->http_->set_keep_alive_timeout(10);
  s->http_->set_read_timeout(30);
  s->http_->set_write_timeout(30);
  s->http_->set_tcp_nodelay(true);
  s->RegisterRoutes();
  if (s->options_.hostsServers) s->RegisterHostedServerRoutes();

  if (s->options_.port == 0) {
    s->port_ = s->http_->bind_to_any_port(s->options_.host);
  } else {
    s->port_ = s->http_->bind_to_port(s->options_.host, s->options_.port) ? s->options_.port : -1;
  }
  if (s->port_ <= 0) {
    return errorx::Fail(errorx::New("error listening on " + s->options_.host + ":" +
                                    std::to_string(s->options_.port)));
  }
  // A listener that fails before running ends its thread, which ends the wait too.
  s->thread_ = std::thread([self, listening] {
    self->http_->listen_after_bind();
    listening->Signal();
  });
  running.wait();
  return s;
}

Server::Server(Options options) : options_(std::move(options)) {}

Server::~Server() {
  Stop();
}

void Server::Stop() {
  if (stopped_.exchange(true)) return;
  {
    std::lock_guard lock(hostedMu_);
    for (auto& [port, h] : hosted_) {
      if (h.server) h.server->Stop();
    }
  }
  faults_.Shutdown();
  if (http_) http_->stop();
  {
    // Connections kept open by clients would hold their threads until the keep-alive timeout.
    std::lock_guard lock(socketsMu_);
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  if (thread_.joinable()) thread_.join();
}

void Server::RememberSocket(int fd) {
  std::lock_guard lock(socketsMu_);
  sockets_.insert(fd);
}

void Server::ForgetSocket(int fd) {
  std::lock_guard lock(socketsMu_);
  sockets_.erase(fd);
}

std::string Server::Host() const {
  return options_.host + ":" + std::to_string(port_);
}

Stats Server::GetStats() const {
  return Stats{requests.load(), fullHandshakes.load(), resumedHandshakes.load()};
}

}  // namespace devserver
