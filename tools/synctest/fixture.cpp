/*
 * Sets up and drives one end-to-end scenario: a development server in this process with a planted
 * drive, a temporary home for the client, and the client run as a child process. Start must
 * succeed before anything else, because Storage, SyncArgs and the readers all dereference the
 * server it creates. The client helpers start, wait on and stop processes by watching their
 * output. The readers and writers work on the sync root below the home folder or directly on the
 * server's storage. Agreement reads the three trees and hands them to Disagreements.
 */
#include "tools/synctest/fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/internal/db/itemdb/itemdb.h"
#include "x/fdx/fdx.h"

namespace synctest {

namespace fs = std::filesystem;

errorx::Result<std::unique_ptr<Fixture>> Fixture::Start(Options options) {
  // The fixture is built with new because its constructor is private to the class.
  std::unique_ptr<Fixture> f(new Fixture(std::move(options)));
  auto server = testkit::DevServer::Start();
  if (!server) return errorx::Fail(errorx::Wrap("error starting the server: %w", server.error()));
  f->server_ = std::move(*server);
  // Planting needs the running server, so it follows the server's start.
  if (auto err = devserver::Plant(f->Storage(), f->options_.seed)) return errorx::Fail(err);
  {
    std::ofstream token(f->TokenFile(), std::ios::binary);
    token << f->server_->Token() << "\n";
    if (!token) return errorx::Fail(errorx::New("error writing the token file"));
  }
  ::chmod(f->TokenFile().c_str(), 0600);
  return f;
}

fs::path Fixture::Root() const {
  return home_ / "Vantoro-Drive" / options_.user;
}

std::vector<std::string> Fixture::SyncArgs(const std::vector<std::string>& extra) const {
  std::vector<std::string> args{
      "sync",         "--server",           server_->Host(), "--ca-file",  server_->CaFile(),
      "--token-file", TokenFile().string(), "--user",        options_.user};
  // Extras go after the fixed arguments; for example, SyncOnce appends "--once".
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

errorx::Result<std::unique_ptr<Process>> Fixture::StartClient(
    const std::vector<std::string>& args) const {
  return Process::Start(options_.client, args, {{"HOME", Home().string()}});
}

errorx::Result<int> Fixture::SyncOnce(std::chrono::seconds limit, std::string* output) const {
  auto p = StartClient(SyncArgs({"--once"}));
  if (!p) return errorx::Fail(p.error());
  int code = (*p)->Wait(limit);
  // The output is handed over before the timeout check, so a caller sees it either way.
  if (output) *output = (*p)->Output();
  if ((*p)->KilledByWait()) {
    return errorx::Fail(errorx::New("sync --once did not end in time:\n" + (*p)->Output()));
  }
  return code;
}

errorx::Result<std::unique_ptr<Process>> Fixture::StartWatching(std::chrono::seconds limit) const {
  auto p = StartClient(SyncArgs());
  if (!p) return errorx::Fail(p.error());
  // On timeout the client is killed and waited for up to ten seconds, so no watching client
  // outlives a failed start.
  if (!(*p)->WaitForOutput("First synchronisation complete", limit)) {
    (*p)->Signal(SIGKILL);
    (*p)->Wait(std::chrono::seconds(10));
    return errorx::Fail(
        errorx::New("the first synchronisation did not complete:\n" + (*p)->Output()));
  }
  return p;
}

errorx::Error Fixture::WaitUpToDate(const Process& client, std::size_t from,
                                    std::chrono::seconds limit) {
  // Only output after from counts, so an "Up to date" printed before the caller's action cannot
  // end the wait early.
  if (client.WaitForOutput("Up to date\n", limit, from)) return {};
  return errorx::New("the client did not come to rest:\n" + client.Output().substr(from));
}

errorx::Result<int> Fixture::StopClient(Process& client, std::chrono::seconds limit) {
  // SIGTERM asks the client to stop; whether it then had to be killed on timeout is read from
  // KilledByWait.
  client.Signal(SIGTERM);
  const int code = client.Wait(limit);
  if (client.KilledByWait()) {
    return errorx::Fail(errorx::New("the client did not stop in time:\n" + client.Output()));
  }
  return code;
}

errorx::Result<std::string> Fixture::ReadLocal(const std::string& remotePath) const {
  // substr(1) drops the leading '/', because joining an absolute path would replace Root() instead
  // of extending it.
  const fs::path p = Root() / remotePath.substr(1);
  std::string error;
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Only read errors are retried, each time with a fresh descriptor; a failed open returns at
    // once.
    fdx::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errorx::Fail(errorx::New("cannot open " + p.string()));
    std::string content;
    char buf[1 << 16];
    ssize_t n = 0;
    while ((n = ::read(fd.Get(), buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
    // n == 0 means end of file; a negative n records errno and starts the next attempt.
    if (n == 0) return content;
    error = "error reading " + p.string() + ": " + std::strerror(errno);
  }
  return errorx::Fail(errorx::New(error));
}

errorx::Result<std::string> Fixture::ReadRemote(const std::string& remotePath) {
  // Storage is tried first; the file is downloaded through the API only when storage has no blob
  // at that path.
  auto blob = Storage().OpenBlob(remotePath);
  if (blob) {
    std::ifstream in(blob->file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Items that the file API shows under another path than the storage keeps them at (shares)
  // are read as a client reads them.
  auto files = api::New(server_->ApiOptions());
  auto body = files->DownloadFile(root_.Ctx(), remotePath, 0, 0);
  if (!body) return errorx::Fail(errorx::Wrap(remotePath + ": %w", body.error()));
  std::string content;
  std::byte buf[1 << 16];
  for (;;) {
    auto n = (*body)->Read(buf);
    if (!n) return errorx::Fail(errorx::Wrap(remotePath + ": %w", n.error()));
    // A read of zero bytes ends the body.
    if (*n == 0) break;
    content.append(reinterpret_cast<const char*>(buf), *n);
  }
  return content;
}

bool Fixture::RemoteExists(const std::string& remotePath) {
  return Storage().Metadata(remotePath).has_value();
}

bool Fixture::LocalExists(const std::string& remotePath) const {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present, and an error reads
  // as absent.
  return fs::exists(fs::symlink_status(Root() / remotePath.substr(1), ec));
}

errorx::Error Fixture::WriteLocal(const std::string& remotePath, const std::string& content) const {
  fs::path p = Root() / remotePath.substr(1);
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing before the check makes a failed final flush show up as an error.
  out.close();
  if (!out) return errorx::New("error writing " + p.string());
  return {};
}

errorx::Error Fixture::WriteRemote(const std::string& remotePath, const std::string& content) {
  auto upload = Storage().BeginUpload();
  if (!upload) return errorx::New("error uploading " + remotePath + ": " + upload.error().message);
  (*upload)->Write(content.data(), content.size());
  auto now =
      std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  if (auto ok = Storage().CommitFile(remotePath, **upload, now, false); !ok) {
    return errorx::New("error uploading " + remotePath + ": " + ok.error().message);
  }
  return {};
}

errorx::Result<Tree> Fixture::Local() const {
  return ReadLocalTree(Root().string());
}

errorx::Result<Tree> Fixture::Remote() {
  auto files = api::New(server_->ApiOptions());
  return ReadRemoteTree(root_.Ctx(), *files);
}

errorx::Result<Tree> Fixture::Database() const {
  const std::string base = (home_ / "Vantoro-Drive" / options_.user).string();
  // The file is checked first, so a missing database gives its own error.
  if (!fs::exists(base + ".db")) return errorx::Fail(errorx::New("no item database at " + base));
  auto db = itemdb::NewUserDB(options_.user, base);
  if (!db) return errorx::Fail(errorx::Wrap("error opening the item database: %w", db.error()));
  auto tree = ReadDatabaseTree(**db);
  auto closed = (*db)->Close();
  // A close error is returned only when reading succeeded; a reading error takes precedence over
  // it.
  if (tree && !closed) return errorx::Fail(closed.error());
  return tree;
}

std::vector<std::string> Fixture::Agreement(const Rules& rules) {
  auto local = Local();
  auto remote = Remote();
  auto db = Database();
  std::vector<std::string> out;
  if (!local) out.push_back("local tree: " + local.error().Message());
  if (!remote) out.push_back("remote tree: " + remote.error().Message());
  if (!db) out.push_back("database: " + db.error().Message());
  // All three sides are read before this point, so each unreadable side gives its own line; the
  // comparison runs only when all three succeed.
  if (!out.empty()) return out;
  return Disagreements(*local, *remote, *db, rules);
}

}  // namespace synctest
