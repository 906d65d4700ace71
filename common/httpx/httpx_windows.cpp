// httpx on WinHTTP, the platform's own HTTP client, used in its asynchronous mode: every call
// completes through the status callback, and the calling task waits for the completion, the
// end of its context or the stall timeout, whichever comes first. Cancelling closes the request
// handle and returns at once: WinHTTP may report the handle's closing only when the network
// call under way returns (Wine does), so what its callbacks touch, and the buffers it reads into
// or sends from, live in a record of their own that WinHTTP lets go of at the closing.
#include <winsock2.h>
#include <ws2tcpip.h>
// These build on the types of windows.h.
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "common/config/config.h"
#include "common/httpx/httpx.h"
#include "common/httpx/internal.h"
#include "x/chanx/chanx.h"
#include "x/utf16x/utf16x.h"

namespace httpx {

namespace {

using internal::EqualsNoCase;
using internal::Trim;
using SteadyClock = std::chrono::steady_clock;

// Largest piece of a request body handed to WinHTTP at once, and of a response body asked for.
constexpr std::size_t kSendChunk = 256 * 1024;
constexpr std::size_t kMaxRead = 1024 * 1024;

// Whether the program runs under Wine, whose WinHTTP differs in one place (chunked requests).
bool UnderWine() {
  static const bool wine =
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

std::string WinHttpText(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                     FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 GetModuleHandleW(L"winhttp.dll"), code, 0,
                                 reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = "WinHTTP error " + std::to_string(code);
  if (n > 0 && text != nullptr) out += " (" + std::string(Trim(utf16x::Narrow({text, n}))) + ")";
  if (text != nullptr) LocalFree(text);
  return out;
}

errorx::Error CallError(const std::string& what, DWORD code) {
  auto err = errorx::New(what + ": " + WinHttpText(code));
  if (code == ERROR_WINHTTP_TIMEOUT) return errorx::WrapAs(ErrTimeout, err);
  return err;
}

// Whether the certificate names host: a DNS name of its subject alternative names (a wildcard
// only as the whole leftmost label) or, for an address, an IP address entry with its bytes.
bool NamesHost(PCCERT_CONTEXT cert, const std::wstring& host) {
  const CERT_EXTENSION* ext = CertFindExtension(
      szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
  if (ext == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                           ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
    return false;
  }
  IN_ADDR v4{};
  IN6_ADDR v6{};
  const bool isV4 = InetPtonW(AF_INET, host.c_str(), &v4) == 1;
  const bool isV6 = !isV4 && InetPtonW(AF_INET6, host.c_str(), &v6) == 1;
  const std::string wanted = utf16x::Narrow(host);
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
    if (e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) {
      if (isV4 && e.IPAddress.cbData == sizeof v4) {
        found = std::memcmp(e.IPAddress.pbData, &v4, sizeof v4) == 0;
      } else if (isV6 && e.IPAddress.cbData == sizeof v6) {
        found = std::memcmp(e.IPAddress.pbData, &v6, sizeof v6) == 0;
      }
    } else if (e.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME && !isV4 && !isV6) {
      const std::string name = utf16x::Narrow(e.pwszDNSName);
      if (name.starts_with("*.")) {
        const auto dot = wanted.find('.');
        found =
            dot != std::string::npos && dot > 0 &&
            EqualsNoCase(std::string_view(wanted).substr(dot), std::string_view(name).substr(1));
      } else {
        found = EqualsNoCase(name, wanted);
      }
    }
  }
  LocalFree(names);
  return found;
}

// The certificates of Options::caFile, trusted instead of the system's: a server passes when
// its chain ends at one of them with no other fault, and its certificate names the host. The
// host check is done here (not by WinHTTP) because WinHTTP's own check does not match IP
// address entries everywhere it runs; validity dates stay checked by WinHTTP too.
class TrustAnchors {
 public:
  static errorx::Result<std::shared_ptr<TrustAnchors>> Load(const std::string& file) {
    std::ifstream in(std::filesystem::path(std::u8string(file.begin(), file.end())),
                     std::ios::binary);
    if (!in) return errorx::Fail(errorx::New("error reading CA file " + file));
    std::stringstream text;
    text << in.rdbuf();
    const std::string pem = text.str();

    auto anchors = std::shared_ptr<TrustAnchors>(new TrustAnchors());
    anchors->store_ = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (anchors->store_ == nullptr) return errorx::Fail(errorx::New("error making a store"));
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    int count = 0;
    for (std::size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
      const std::size_t end = pem.find(kEnd, at);
      if (end == std::string::npos) break;
      const std::string block = pem.substr(at, end + kEnd.size() - at);
      at = end + kEnd.size();
      DWORD size = 0;
      if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                                CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
        continue;
      }
      std::vector<BYTE> der(size);
      if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                                CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) {
        continue;
      }
      if (CertAddEncodedCertificateToStore(anchors->store_, X509_ASN_ENCODING, der.data(), size,
                                           CERT_STORE_ADD_ALWAYS, nullptr)) {
        ++count;
      }
    }
    if (count == 0) return errorx::Fail(errorx::New("no certificate in CA file " + file));
    return anchors;
  }

  ~TrustAnchors() {
    if (store_ != nullptr) CertCloseStore(store_, 0);
  }
  TrustAnchors(const TrustAnchors&) = delete;
  TrustAnchors& operator=(const TrustAnchors&) = delete;

  bool Verifies(PCCERT_CONTEXT leaf, const std::wstring& host) const {
    if (!NamesHost(leaf, host)) return false;
    HCERTSTORE pool = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    if (pool == nullptr) return false;
    CertAddStoreToCollection(pool, store_, 0, 0);
    // The intermediates the server sent along.
    if (leaf->hCertStore != nullptr) CertAddStoreToCollection(pool, leaf->hCertStore, 0, 0);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    bool ok = CertGetCertificateChain(nullptr, leaf, nullptr, pool, &para, 0, nullptr, &chain);
    if (ok && chain != nullptr && chain->cChain > 0) {
      // An anchor is no root of the system's: that is the one fault expected here.
      constexpr DWORD kAllowed = CERT_TRUST_IS_UNTRUSTED_ROOT |
                                 CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                 CERT_TRUST_IS_OFFLINE_REVOCATION;
      const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
      ok = (chain->TrustStatus.dwErrorStatus & ~kAllowed) == 0 && simple->cElement > 0;
      if (ok) {
        PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
        PCCERT_CONTEXT found = CertFindCertificateInStore(store_, X509_ASN_ENCODING, 0,
                                                          CERT_FIND_EXISTING, root, nullptr);
        ok = found != nullptr;
        if (found != nullptr) CertFreeCertificateContext(found);
      }
    } else {
      ok = false;
    }
    if (chain != nullptr) CertFreeCertificateChain(chain);
    CertCloseStore(pool, 0);
    return ok;
  }

 private:
  TrustAnchors() = default;
  HCERTSTORE store_ = nullptr;
};

void CALLBACK OnStatus(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info,
                       DWORD infoLength);

// State shared by a client and every transfer it started; outlives the client while a response
// body is still open.
struct Core {
  Options options;
  std::shared_ptr<TrustAnchors> anchors;  // null: the system's trust store
  errorx::Error setupError;               // set when the client cannot work at all
  HINTERNET session = nullptr;

  std::mutex connectMu;
  std::map<std::pair<std::wstring, INTERNET_PORT>, HINTERNET> connects;  // guarded by connectMu

  std::atomic<std::uint64_t> requests{0};
  // Shared with the records of transfers, which may outlive the client.
  std::shared_ptr<std::atomic<std::uint64_t>> newConnections =
      std::make_shared<std::atomic<std::uint64_t>>(0);

  ~Core() {
    for (auto& [key, h] : connects) WinHttpCloseHandle(h);
    if (session != nullptr) WinHttpCloseHandle(session);
  }

  errorx::Result<HINTERNET> Connect(const std::wstring& host, INTERNET_PORT port) {
    std::lock_guard lock(connectMu);
    auto& h = connects[{host, port}];
    if (h == nullptr) {
      h = WinHttpConnect(session, host.c_str(), port, 0);
      if (h == nullptr) {
        const DWORD code = GetLastError();
        connects.erase({host, port});
        return errorx::Fail(CallError("error connecting to " + utf16x::Narrow(host), code));
      }
    }
    return h;
  }
};

// What WinHTTP's callbacks reach for one request handle. Owned jointly by the transfer and by
// WinHTTP (through the handle's context value, a heap-held reference given back at the handle's
// closing), so a transfer may end while WinHTTP still holds the handle.
struct CallState {
  std::shared_ptr<TrustAnchors> anchors;  // null: the system's trust store
  std::shared_ptr<std::atomic<std::uint64_t>> newConnections;
  std::wstring host;  // as the URL names it
  // WinHTTP sends from and reads into these until the call completes or the handle closes.
  std::vector<char> sendBuffer;
  std::vector<std::byte> readBuffer;

  std::mutex mu;
  std::condition_variable cv;
  bool completed = false;      // guarded by mu: the pending call completed
  DWORD completedBytes = 0;    // guarded by mu
  DWORD callError = 0;         // guarded by mu: the pending call failed with this code
  DWORD secureFailure = 0;     // guarded by mu: WINHTTP_CALLBACK_STATUS_FLAG_* of a TLS failure
  bool rejected = false;       // guarded by mu: the server's certificate failed our check
  bool handleClosing = false;  // guarded by mu: the request handle was closed
  bool cancelled = false;      // guarded by mu: the caller's context ended
  // guarded by mu: a connection is there, and when the network last moved. WinHTTP may complete
  // a call only when the whole exchange is done (Wine sends the request and reads the reply's
  // headers in one call), so the stall bound runs from the last sign of life, not from the call.
  bool connected = false;
  SteadyClock::time_point progressAt{};

  // Called by WinHTTP's status callback, on any thread.
  void OnStatus(HINTERNET request, DWORD status, LPVOID info, DWORD infoLength);
  void Progressed() {
    std::lock_guard lock(mu);
    connected = true;
    progressAt = SteadyClock::now();
    cv.notify_all();
  }
};

// One request from its start to the end (or close) of its response body.
class Transfer : public ResponseBody {
 public:
  Transfer(std::shared_ptr<Core> core, contextx::Sync ctx)
      : core_(std::move(core)), ctx_(std::move(ctx)), state_(std::make_shared<CallState>()) {}
  ~Transfer() override { Close(); }

  errorx::Result<Response> Run(Request& req);
  errorx::Result<std::size_t> Read(std::span<std::byte> out) override;
  void Close() override;

 private:
  enum class Wait { kConnect, kTransfer };
  // Waits for the completion of the call just started. Ends the transfer when ctx ends or
  // nothing completes within the bound.
  errorx::Result<DWORD> Await(Wait kind);
  // Closes the request handle; WinHTTP lets go of the state when it is done with it.
  void Abort();
  errorx::Result<void> SendBody();
  errorx::Result<void> Write(const void* data, std::size_t size);
  errorx::Result<void> ReadHeaders(Response& resp);
  errorx::Error Failure();
  bool Cancelled() {
    if (cancelled_.load()) return true;
    if (!ctx_.Err()) return false;
    cancelled_.store(true);
    return true;
  }

  std::shared_ptr<Core> core_;
  contextx::Sync ctx_;
  std::shared_ptr<CallState> state_;
  HINTERNET request_ = nullptr;
  std::shared_ptr<Body> body_;
  bool chunked_ = false;
  errorx::Error failed_;  // the transfer's end, once it failed
  bool done_ = false;     // the body was read to its end
  bool closed_ = false;
  // The body's announced length (absent: chunked, or none announced) and what came of it. A
  // connection that ends before the announced length is a failed transfer, not a short body:
  // WinHTTP (under Wine at least) reports such an end as the body's end.
  std::optional<std::uint64_t> expected_;
  std::uint64_t received_ = 0;

  std::atomic<bool> cancelled_{false};
  chanx::Chan<chanx::Unit> stopWatcher_;
  std::thread watcher_;
};

void CALLBACK OnStatus(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info,
                       DWORD infoLength) {
  // Only request handles carry a context: the reference WinHTTP holds on the call's state.
  if (context == 0) return;
  auto* held = reinterpret_cast<std::shared_ptr<CallState>*>(context);
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete held;  // the last callback of the handle
    return;
  }
  (*held)->OnStatus(handle, status, info, infoLength);
}

void CallState::OnStatus(HINTERNET request, DWORD status, LPVOID info, DWORD infoLength) {
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
      newConnections->fetch_add(1, std::memory_order_relaxed);
      Progressed();
      return;
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
    case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED:
      Progressed();
      return;
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST: {
      // A reused connection reports no connecting: it is there once the request goes out.
      Progressed();
      // The TLS handshake is done and nothing of the request has left yet: the last moment to
      // turn away a server that the given CA does not vouch for.
      if (!anchors) return;
      PCCERT_CONTEXT cert = nullptr;
      DWORD size = sizeof cert;
      bool ok = WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) &&
                cert != nullptr && anchors->Verifies(cert, host);
      if (cert != nullptr) CertFreeCertificateContext(cert);
      if (!ok) {
        {
          std::lock_guard lock(mu);
          rejected = true;
          handleClosing = true;
        }
        // Ends the request before it is sent; its completion reports the cancellation.
        WinHttpCloseHandle(request);
      }
      return;
    }
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE: {
      std::lock_guard lock(mu);
      if (info != nullptr) secureFailure = *static_cast<DWORD*>(info);
      return;
    }
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: {
      std::lock_guard lock(mu);
      completed = true;
      completedBytes = status == WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE && info != nullptr
                           ? *static_cast<DWORD*>(info)
                           : infoLength;
      callError = 0;
      break;
    }
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      std::lock_guard lock(mu);
      completed = true;
      completedBytes = 0;
      callError = info != nullptr ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError
                                  : ERROR_WINHTTP_INTERNAL_ERROR;
      break;
    }
    default:
      return;
  }
  cv.notify_all();
}

errorx::Error Transfer::Failure() {
  if (failed_) return failed_;
  if (cancelled_.load()) {
    auto err = ctx_.Err();
    return err ? err : contextx::ErrCanceled;
  }
  return errorx::New("transfer closed");
}

errorx::Result<DWORD> Transfer::Await(Wait kind) {
  const auto start = SteadyClock::now();
  const auto connectBound = core_->options.connectTimeout;
  const auto stallBound = core_->options.stallTimeout;
  CallState& st = *state_;
  std::unique_lock lock(st.mu);
  // The wait ends at the bound of what is awaited: the connection, or the next sign of life.
  const auto deadline = [&] {
    return kind == Wait::kConnect && !st.connected ? start + connectBound
                                                   : std::max(start, st.progressAt) + stallBound;
  };
  while (!st.completed && !st.cancelled && SteadyClock::now() < deadline()) {
    st.cv.wait_until(lock, deadline());
  }
  const bool connecting = kind == Wait::kConnect && !st.connected;
  if (st.completed && st.rejected) {
    // The certificate check closed the handle, yet WinHTTP (Wine's at least) may still complete
    // the call under way with success: the refusal is the result, not a later invalid handle.
    lock.unlock();
    failed_ = errorx::New("server certificate not issued by the trusted CA");
    Abort();
    return errorx::Fail(failed_);
  }
  if (st.completed) {
    st.completed = false;
    const DWORD code = st.callError;
    const DWORD bytes = st.completedBytes;
    if (code == 0) {
      lock.unlock();
      if (Cancelled()) {
        Abort();
        return errorx::Fail(Failure());
      }
      return bytes;
    }
    const bool rejected = st.rejected;
    const DWORD secure = st.secureFailure;
    lock.unlock();
    if (cancelled_.load()) {
      failed_ = Failure();
    } else if (rejected) {
      failed_ = errorx::New("server certificate not issued by the trusted CA");
    } else if (code == ERROR_WINHTTP_SECURE_FAILURE) {
      failed_ = errorx::New("server certificate rejected: " + WinHttpText(code) + " flags " +
                            std::to_string(secure));
    } else {
      failed_ = CallError("transfer failed", code);
    }
    Abort();
    return errorx::Fail(failed_);
  }
  lock.unlock();
  if (Cancelled()) {
    failed_ = Failure();
  } else if (connecting) {
    failed_ = errorx::WrapAs(ErrTimeout, errorx::New("no connection within " +
                                                     std::to_string(connectBound.count()) + " ms"));
  } else {
    failed_ = errorx::WrapAs(ErrTimeout, errorx::New("no byte received or sent for " +
                                                     std::to_string(stallBound.count()) + " ms"));
  }
  Abort();
  return errorx::Fail(failed_);
}

void Transfer::Abort() {
  if (request_ == nullptr) return;
  bool closing;
  {
    std::lock_guard lock(state_->mu);
    closing = state_->handleClosing;
    state_->handleClosing = true;
  }
  // A pending call completes with ERROR_WINHTTP_OPERATION_CANCELLED, or only when the network
  // call under way returns; either way into the state, which WinHTTP holds until then.
  if (!closing) WinHttpCloseHandle(request_);
  request_ = nullptr;
}

errorx::Result<void> Transfer::Write(const void* data, std::size_t size) {
  if (!WinHttpWriteData(request_, data, static_cast<DWORD>(size), nullptr)) {
    failed_ = CallError("error sending body", GetLastError());
    Abort();
    return errorx::Fail(failed_);
  }
  ERRORX_TRY(Await(Wait::kTransfer));
  return {};
}

errorx::Result<void> Transfer::SendBody() {
  std::vector<char>& buffer = state_->sendBuffer;
  buffer.resize(kSendChunk + 32);
  for (;;) {
    // Room for a chunk's size line in front of the data.
    constexpr std::size_t kHead = 16;
    auto got = body_->Read(
        std::span<std::byte>(reinterpret_cast<std::byte*>(buffer.data() + kHead), kSendChunk));
    if (!got) {
      failed_ = got.error();
      Abort();
      return errorx::Fail(failed_);
    }
    if (Cancelled()) {
      failed_ = Failure();
      Abort();
      return errorx::Fail(failed_);
    }
    const std::size_t n = *got;
    if (!chunked_) {
      if (n == 0) return {};
      ERRORX_TRY(Write(buffer.data() + kHead, n));
      continue;
    }
    if (n == 0) {
      static constexpr char kLast[] = "0\r\n\r\n";
      return Write(kLast, sizeof kLast - 1);
    }
    char head[kHead + 1];
    const int len = std::snprintf(head, sizeof head, "%zx\r\n", n);
    char* start = buffer.data() + kHead - static_cast<std::size_t>(len);
    std::memcpy(start, head, static_cast<std::size_t>(len));
    std::memcpy(buffer.data() + kHead + n, "\r\n", 2);
    ERRORX_TRY(Write(start, static_cast<std::size_t>(len) + n + 2));
  }
}

errorx::Result<void> Transfer::ReadHeaders(Response& resp) {
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    failed_ = CallError("error reading the status", GetLastError());
    Abort();
    return errorx::Fail(failed_);
  }
  resp.status = static_cast<int>(status);
  size = 0;
  WinHttpQueryHeaders(request_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (size > 0 &&
      WinHttpQueryHeaders(request_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                          raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    raw.resize(size / sizeof(wchar_t));
    const std::string text = utf16x::Narrow(raw);
    std::size_t pos = text.find("\r\n");  // after the status line
    while (pos != std::string::npos && pos + 2 < text.size()) {
      const std::size_t next = text.find("\r\n", pos + 2);
      const std::string_view line = std::string_view(text).substr(
          pos + 2, (next == std::string::npos ? text.size() : next) - pos - 2);
      if (auto colon = line.find(':'); colon != std::string_view::npos) {
        resp.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                  std::string(Trim(line.substr(colon + 1))));
      }
      pos = next;
    }
  }
  return {};
}

errorx::Result<Response> Transfer::Run(Request& req) {
  if (core_->setupError) return errorx::Fail(core_->setupError);
  const std::wstring url = utf16x::Widen(req.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
    return errorx::Fail(CallError("invalid URL " + req.url, GetLastError()));
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTPS && parts.nScheme != INTERNET_SCHEME_HTTP) {
    return errorx::Fail(errorx::New("unsupported protocol in " + req.url));
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  state_->host = host;
  state_->anchors = core_->anchors;
  state_->newConnections = core_->newConnections;
  std::wstring object(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.dwExtraInfoLength > 0) object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (object.empty()) object = L"/";

  std::wstring headers;
  for (const auto& [name, value] : req.headers) {
    // The program's own User-Agent replaces any other.
    if (EqualsNoCase(name, "User-Agent")) continue;
    if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      return errorx::Fail(errorx::New("invalid header " + name));
    }
    headers += utf16x::Widen(name) + L": " + utf16x::Widen(value) + L"\r\n";
  }
  body_ = req.body;
  DWORD total = 0;
  if (body_) {
    if (auto length = body_->Length()) {
      if (*length > 0xFFFFFFFEull) {
        // Longer than WinHTTP's length field: sent in chunks instead.
        chunked_ = true;
      } else {
        total = static_cast<DWORD>(*length);
      }
    } else {
      chunked_ = true;
    }
    if (chunked_) {
      headers += L"Transfer-Encoding: chunked\r\n";
      total = WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH;
      if (UnderWine()) {
        // Wine's WinHttpSendRequest goes on to read the reply when the total length equals the
        // data handed to it, which for a chunked request (total 0) is at once: the server waits
        // for the chunks and Wine for the reply. There the request announces a total it never
        // reaches, and the Content-Length that Wine makes of it is removed again (an empty
        // header replaces it), so the chunks are written as everywhere else.
        total = 0xFFFFFFFF;
        headers += L"Content-Length:\r\n";
      }
    }
  }

  auto connect = core_->Connect(host, parts.nPort);
  if (!connect) return errorx::Fail(connect.error());
  const DWORD flags = (parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0) |
                      WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  request_ = WinHttpOpenRequest(*connect, utf16x::Widen(req.method).c_str(), object.c_str(),
                                nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
  if (request_ == nullptr) return errorx::Fail(CallError("error opening request", GetLastError()));
  // From here on WinHTTP reports to the state, and holds a reference on it until the handle's
  // closing.
  auto* held = new std::shared_ptr<CallState>(state_);
  if (!WinHttpSetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, &held, sizeof held)) {
    const DWORD code = GetLastError();
    delete held;
    WinHttpCloseHandle(request_);
    request_ = nullptr;
    return errorx::Fail(CallError("error opening request", code));
  }
  DWORD disable = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(request_, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
  if (core_->anchors) {
    // The unknown root and the host name are left to the anchors, which check both before
    // anything is sent. Dates stay checked by WinHTTP.
    DWORD security = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
    WinHttpSetOption(request_, WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof security);
  }
  const auto ms = [](std::chrono::milliseconds d) {
    return static_cast<int>(std::clamp<std::int64_t>(d.count(), 1, 0x7fffffff));
  };
  WinHttpSetTimeouts(request_, ms(core_->options.connectTimeout), ms(core_->options.connectTimeout),
                     ms(core_->options.stallTimeout), ms(core_->options.stallTimeout));

  stopWatcher_ = chanx::Chan<chanx::Unit>::Make(0);
  watcher_ = std::thread([this, state = state_, done = ctx_.Done(), stop = stopWatcher_] {
    if (chanx::Select({chanx::Recv(done), chanx::Recv(stop)}) == 0) {
      std::lock_guard lock(state->mu);
      cancelled_.store(true);
      state->cancelled = true;
      state->cv.notify_all();
    }
  });
  core_->requests.fetch_add(1, std::memory_order_relaxed);

  if (!WinHttpSendRequest(request_,
                          headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, total,
                          reinterpret_cast<DWORD_PTR>(held))) {
    failed_ = CallError("error sending request", GetLastError());
    Abort();
    return errorx::Fail(failed_);
  }
  ERRORX_TRY(Await(Wait::kConnect));
  if (body_) ERRORX_TRY(SendBody());
  if (!WinHttpReceiveResponse(request_, nullptr)) {
    failed_ = CallError("error receiving response", GetLastError());
    Abort();
    return errorx::Fail(failed_);
  }
  ERRORX_TRY(Await(Wait::kTransfer));
  Response resp;
  ERRORX_TRY(ReadHeaders(resp));
  // A body follows unless the method or the status rules one out.
  const bool bodyless = EqualsNoCase(req.method, "HEAD") || resp.status == 204 ||
                        resp.status == 304 || resp.status < 200;
  if (!bodyless) {
    bool chunked = false;
    std::optional<std::uint64_t> length;
    for (const auto& [name, value] : resp.headers) {
      if (EqualsNoCase(name, "Transfer-Encoding")) chunked = true;
      if (EqualsNoCase(name, "Content-Length")) {
        std::uint64_t v = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        if (ec == std::errc() && end == value.data() + value.size()) length = v;
      }
    }
    if (!chunked) expected_ = length;
  }
  return resp;
}

errorx::Result<std::size_t> Transfer::Read(std::span<std::byte> out) {
  if (closed_ || done_ || out.empty()) return 0;
  if (failed_) return errorx::Fail(failed_);
  if (Cancelled()) {
    failed_ = Failure();
    Abort();
    return errorx::Fail(failed_);
  }
  // WinHTTP reads into the state's buffer, which outlives a read given up on.
  std::vector<std::byte>& buffer = state_->readBuffer;
  const std::size_t want = std::min(out.size(), kMaxRead);
  if (buffer.size() < want) buffer.resize(want);
  if (!WinHttpReadData(request_, buffer.data(), static_cast<DWORD>(want), nullptr)) {
    failed_ = CallError("error reading body", GetLastError());
    Abort();
    return errorx::Fail(failed_);
  }
  auto n = Await(Wait::kTransfer);
  if (!n) return errorx::Fail(n.error());
  received_ += *n;
  if (*n == 0) {
    if (expected_ && received_ < *expected_) {
      failed_ = errorx::New("connection closed after " + std::to_string(received_) + " of " +
                            std::to_string(*expected_) + " body bytes");
      Abort();
      return errorx::Fail(failed_);
    }
    done_ = true;
  }
  std::memcpy(out.data(), buffer.data(), *n);
  return static_cast<std::size_t>(*n);
}

void Transfer::Close() {
  if (closed_) return;
  closed_ = true;
  if (watcher_.joinable()) {
    stopWatcher_.Close();
    watcher_.join();
  }
  // A body read to its end leaves the connection to WinHTTP's pool; otherwise it is dropped.
  Abort();
}

class ClientImpl : public Client {
 public:
  explicit ClientImpl(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  errorx::Result<Response> Do(const contextx::Sync& ctx, Request req) override {
    if (auto err = ctx.Err()) return errorx::Fail(err);
    auto transfer = std::make_unique<Transfer>(core_, ctx);
    auto resp = transfer->Run(req);
    if (!resp) return errorx::Fail(resp.error());
    resp->body = std::move(transfer);
    return std::move(*resp);
  }

  Stats GetStats() const override {
    return Stats{core_->requests.load(), core_->newConnections->load()};
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

std::shared_ptr<Client> NewClient(Options options) {
  auto core = std::make_shared<Core>();
  core->options = std::move(options);
  core->session = WinHttpOpen(utf16x::Widen(commonconfig::UserAgent()).c_str(),
                              WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (core->session == nullptr) {
    core->setupError = CallError("error opening HTTP session", GetLastError());
  } else {
    const DWORD events = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                         WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_SEND_REQUEST |
                         WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER |
                         WINHTTP_CALLBACK_FLAG_RECEIVE_RESPONSE;
    WinHttpSetStatusCallback(core->session, &OnStatus, events, 0);
  }
  if (!core->options.caFile.empty()) {
    auto anchors = TrustAnchors::Load(core->options.caFile);
    if (anchors) {
      core->anchors = std::move(*anchors);
    } else if (!core->setupError) {
      core->setupError = anchors.error();
    }
  }
  return std::make_shared<ClientImpl>(std::move(core));
}

}  // namespace httpx
