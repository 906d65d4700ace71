/*
 * Runs the update checker: a loop on the context's clock runs CheckForUpdates on every kPeriod
 * tick, which downloads the manifest, picks a target version for this platform and passes its
 * relative path to downloadAndInstall. That method validates the file name, fetches the signature
 * before the installer, streams the installer into a file in the private download folder, seals
 * it, verifies the sealed contents against the trusted keys and only then starts it. Start and
 * Stop share stop_ under lck_; the loop never takes that lock, so Stop can wait for it while
 * holding it.
 */
#include "svc/internal/checker/checker.h"

#include <exception>
#include <string_view>
#include <vector>

#include "svc/internal/checker/installer.h"
#include "svc/internal/checker/versions.h"
#include "svc/internal/log/log.h"

namespace checker {
namespace {

constexpr std::string_view kPrefix = "/oskel-desktop/";
constexpr std::string_view kManifestPath = "/oskel-desktop/updates.json";
// Cap on the manifest body: 16 << 20 = 16,777,216 bytes.
constexpr std::size_t kManifestLimit = std::size_t{16} << 20;
// A signature is a few hundred bytes; anything near this is not one.
constexpr std::size_t kSignatureLimit = std::size_t{64} << 10;

httpx::Request Get(std::string url) {
  return httpx::Request{.method = "GET", .url = std::move(url), .headers = {}, .body = nullptr};
}

errorx::Error BadStatus(const std::string& url, int status) {
  return errorx::New("bad status code " + url + ": " + std::to_string(status));
}

// The installer's file name: the last element of its relative path. Names that would leave the
// download folder or mean something else to the file system are refused.
errorx::Result<std::string> FileName(std::string_view relativePath) {
  // rfind gives npos when there is no slash, and npos + 1 wraps to 0, so a slash-free path is
  // taken whole; "rel/.." gives "..".
  std::string_view name = relativePath.substr(relativePath.rfind('/') + 1);
  // The view has length 3 so its embedded NUL counts; a plain literal would end there and leave
  // only backslash and colon.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) {
    return errorx::Fail(errorx::New("invalid installer file name \"" + std::string(name) + "\""));
  }
  return std::string(name);
}

}  // namespace

std::string DefaultServer() {
  // The build setting must expand to a string literal for this concatenation to compile.
  return "https://" OSKEL_UPDATE_HOST;
}

Handle::Handle(Options options) : options_(std::move(options)) {}

Handle::~Handle() {
  Stop();
}

void Handle::Start() {
  std::lock_guard lock(lck_);
  // A set stop_ means a loop already runs, so a second Start changes nothing.
  if (stop_) return;
  auto [ctx, stop] = contextx::New(options_.clock != nullptr ? *options_.clock : clockx::Real());
  stop_ = std::move(stop);
  // The task captures this, so the Handle must outlive it; the destructor's Stop waits for it to
  // end.
  if (auto err = contextx::Go(ctx, [this, ctx] { runUpdateCheckLoop(ctx); })) {
    svclog::Error("Error starting the update check loop", err);
  }
}

void Handle::Stop() {
  std::lock_guard lock(lck_);
  if (!stop_) return;
  stop_();  // cancels the loop's context and waits until its task has ended
  stop_ = nullptr;
}

void Handle::runUpdateCheckLoop(contextx::Sync ctx) {
  clockx::Ticker ticker = ctx.Clock().NewTicker(kPeriod);
  for (;;) {
    // Returns once the context is cancelled; otherwise waits for a tick, the first of which comes
    // a full kPeriod after the ticker is made.
    if (chanx::Select({chanx::Recv(ctx.Done()), chanx::Recv(ticker.C())}) == 0) return;
    errorx::Error err;
    // A std::exception from one check becomes a logged error, so the loop carries on to the next
    // tick.
    try {
      err = CheckForUpdates(ctx);
    } catch (const std::exception& e) {
      err = errorx::New(std::string("unexpected fault: ") + e.what());
    }
    if (err) svclog::Error("Update error", err);
  }
}

errorx::Error Handle::CheckForUpdates(const contextx::Sync& ctx) {
  svclog::Info("Checking for updates");
  svclog::Info("Current version: " + options_.currentVersion);

  // The manifest's status code is not examined: an error page fails later as a parse error.
  auto resp = options_.client->Do(ctx, Get(options_.server + std::string(kManifestPath)));
  if (!resp) return errorx::Wrap("failed to download update JSON: %w", resp.error());
  auto body = resp->ReadAll(kManifestLimit);
  if (!body) return errorx::Wrap("failed to read update JSON: %w", body.error());
  auto manifest = ParseManifest(*body);
  if (!manifest) return errorx::Wrap("failed to parse update JSON: %w", manifest.error());

  const std::string platform = PlatformKey();
  auto target = FindNextVersion(*manifest, platform, options_.currentVersion);
  // No target is reported as success, not as an error.
  if (!target) {
    svclog::Info("No update available");
    return {};
  }
  svclog::Info("Update found: " + options_.currentVersion + " -> " + *target);
  // The installer's relative path is this platform's entry under the chosen version.
  return downloadAndInstall(ctx, manifest->find(*target)->second.at(platform));
}

errorx::Result<std::string> Handle::getSignature(const contextx::Sync& ctx,
                                                 const std::string& url) {
  auto resp = options_.client->Do(ctx, Get(url));
  if (!resp) return errorx::Fail(errorx::Wrap("failed to download signature: %w", resp.error()));
  // Anything but 200, such as the 404 of a missing signature, ends the check before the installer
  // is requested.
  if (resp->status != 200) return errorx::Fail(BadStatus(url, resp->status));
  auto sig = resp->ReadAll(kSignatureLimit);
  if (!sig)
    return errorx::Fail(errorx::Wrap("error reading signature from remote: %w", sig.error()));
  return sig;
}

errorx::Error Handle::downloadAndInstall(const contextx::Sync& ctx,
                                         const std::string& relativePath) {
  // A name that cannot be saved is refused before anything is downloaded.
  auto name = FileName(relativePath);
  if (!name) return errorx::Wrap("failed to create update file: %w", name.error());
  const std::string url = options_.server + std::string(kPrefix) + relativePath;
  // Fetched first, so a release without a signature is never downloaded.
  auto signature = getSignature(ctx, url + ".sig");
  if (!signature) return signature.error();

  // The installer goes straight to disk: it may be large.
  auto resp = options_.client->Do(ctx, Get(url));
  if (!resp) return errorx::Wrap("failed to download update: %w", resp.error());
  if (resp->status != 200) return BadStatus(url, resp->status);
  auto folder = installer::PrivateFolder(options_.downloadBase.empty() ? installer::TempFolder()
                                                                       : options_.downloadBase);
  if (!folder) return errorx::Wrap("failed to create update file: %w", folder.error());
  auto file = installer::File::Create(*folder / *name);
  if (!file) return errorx::Wrap("failed to create update file: %w", file.error());
  // The body is copied through a 262,144-byte buffer until Read returns 0.
  std::vector<std::byte> buf(256 * 1024);
  for (;;) {
    auto n = resp->body->Read(buf);
    if (!n) return errorx::Wrap("failed to write update file: %w", n.error());
    if (*n == 0) break;
    if (auto w = file->Write(std::span(buf).first(*n)); !w) {
      return errorx::Wrap("failed to write update file: %w", w.error());
    }
  }
  if (auto sealed = file->Seal(); !sealed) {
    return errorx::Wrap("failed to write update file: %w", sealed.error());
  }

  // Verified from the handle that will be run, never from the path again.
  auto data = file->ReadAll();
  if (!data) return errorx::Wrap("unable to read setup file: %w", data.error());
  // Keys given in Options replace the built-in ones, as the tests do with a key made at test time.
  const packager::Keys& keys = options_.keys != nullptr ? *options_.keys : packager::Builtin();
  if (auto err = keys.Verify(std::as_bytes(std::span(data->data(), data->size())),
                             std::as_bytes(std::span(signature->data(), signature->size())))) {
    return errorx::Wrap("error verifying signature for " + file->Path().string() + ": %w", err);
  }
  if (auto started = file->Start("/S"); !started) {
    return errorx::Wrap("failed to start installer: %w", started.error());
  }
  svclog::Info("Update started: " + file->Path().string());
  return {};
}

}  // namespace checker
