// Package httpx: the HTTP client of both programs, on libcurl with OpenSSL.
//
// NewClient() gives a Client whose every request leaves with exactly one User-Agent header, the
// program's (any User-Agent the caller set is removed), and that has no overall timeout: a
// request lives until it completes or the context given to Do ends. Certificate and host-name
// verification are always on; Options can only add a trust anchor (a development server's own
// certificate), never turn checking off.
//
// Bodies stream both ways. A request body is pulled from a Body while it is sent, with its exact
// length when the Body knows it (otherwise chunked). Do returns as soon as the response headers
// are in; the caller reads the response body from Response::body, which holds the connection
// until it is read to the end or closed, and then hands the connection back for reuse.
// Connections are kept per client and TLS sessions are shared between them, so repeated
// requests to one server reuse connections and resume sessions.
//
// Cancellation: when the context given to Do ends, the transfer stops within milliseconds, even
// while no data flows, and Do or ResponseBody::Read returns the context's error.
//
// Time limits: there is no limit on a whole transfer (a large download may take hours), but a
// connection attempt that is not established within Options::connectTimeout fails, and so does a
// transfer during which no byte is received or sent for Options::stallTimeout while the caller
// waits on it (in Do or ResponseBody::Read). Time the caller spends away between two reads does
// not count as a stall. Both failures are ErrTimeout (Is looks through the detail).
//
// A Client is safe for any number of concurrent requests. A Response (and its body) belongs to
// the caller's task; its body must not be read from two threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "x/contextx/contextx.h"
#include "x/errorx/errorx.h"

namespace httpx {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request body, pulled by the transport while the request is sent.
class Body {
 public:
  virtual ~Body() = default;
  // Fills the front of out; 0 means the end of the body.
  virtual errorx::Result<std::size_t> Read(std::span<std::byte> out) = 0;
  // Back to the first byte, so that the same body can be sent again.
  virtual errorx::Result<void> Rewind() = 0;
  // The exact number of bytes Read will produce, when known; sent as Content-Length.
  virtual std::optional<std::uint64_t> Length() const = 0;
};

// A Body over bytes held in memory.
std::shared_ptr<Body> BytesBody(std::string bytes);
// The same, but without announcing its length: sent with chunked transfer encoding.
std::shared_ptr<Body> BytesBodyUnsized(std::string bytes);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::shared_ptr<Body> body;  // may be null
};

// The body of a response, streamed from the connection.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // Reads up to out.size() bytes; 0 at the end of the body. Blocks until data arrives, the
  // transfer fails, or the request's context ends.
  virtual errorx::Result<std::size_t> Read(std::span<std::byte> out) = 0;
  // Stops the transfer if it is still running. Reading afterwards gives 0. Also done by the
  // destructor.
  virtual void Close() = 0;
};

struct Response {
  int status = 0;
  Headers headers;  // in arrival order, names as sent
  std::unique_ptr<ResponseBody> body;

  // The first value of the named header (case-insensitive), or empty.
  std::string Header(std::string_view name) const;
  // Reads the rest of the body into a string, at most limit bytes (more is an error).
  errorx::Result<std::string> ReadAll(std::size_t limit = std::size_t{64} << 20);
};

// A connection attempt took too long, or a transfer moved no byte for too long.
extern const errorx::Error ErrTimeout;

struct Options {
  // A PEM file of certificates trusted instead of the system's, e.g. a development server's own
  // certificate. Empty: the system's trust store.
  std::string caFile{};
  // Longest time to establish a connection (TCP and TLS handshakes).
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);
  // Longest time a transfer may go without receiving or sending a byte while the caller waits.
  std::chrono::milliseconds stallTimeout = std::chrono::seconds(60);
};

// Counters of one client, for diagnostics and benchmarks.
struct Stats {
  std::uint64_t requests = 0;        // transfers started
  std::uint64_t newConnections = 0;  // connections opened (each one TLS handshake for https)
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends the request and waits for the response headers. Transport failures (connection,
  // TLS verification, a body that fails to read) and the end of ctx are errors; any HTTP status
  // is a response.
  virtual errorx::Result<Response> Do(const contextx::Sync& ctx, Request req) = 0;
  virtual Stats GetStats() const = 0;
};

std::shared_ptr<Client> NewClient(Options options = {});

}  // namespace httpx
