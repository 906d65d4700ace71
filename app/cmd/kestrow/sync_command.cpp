/*
 * Runs the sync command. It reads the token and prepares the storage folders, then sends the log
 * to a file, with errors echoed to the progress display. It keeps the state file current through
 * StateWriter. While the server check, the folder check and the session start run, a helper thread
 * turns a stop request into cancelling the context; endEarly ends that thread when they are done,
 * and the once-a-second loop then watches the stop channel itself. Every return after the first
 * state write goes through finish, which stops the context and marks the state stopped.
 */
#include "app/cmd/kestrow/sync_command.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "app/cmd/kestrow/completion.h"
#include "app/cmd/kestrow/log_sink.h"
#include "app/cmd/kestrow/preflight.h"
#include "app/cmd/kestrow/sync_state.h"
#include "app/cmd/kestrow/system.h"
#include "app/cmd/kestrow/token.h"
#include "app/internal/config/config.h"
#include "x/dirx/dirx.h"
#include "x/logx/logx.h"

namespace kestrow {

namespace fs = std::filesystem;

namespace {

// The log goes to the file; error entries also show as one short line among the progress, a
// repeated one only once in a row so that a storm of retries does not flood the terminal.
class TeeSink final : public logx::Sink {
 public:
  TeeSink(std::shared_ptr<FileLogSink> file, Progress& progress)
      : file_(std::move(file)), progress_(progress) {}
  // Every line reaches the file; only errors go further, and only when their summary differs from
  // the one shown last. For example, errors A, A, B, A show three lines: A, B, A.
  void Write(logx::Level level, std::string_view line) override {
    file_->Write(level, line);
    if (level != logx::Level::kError) return;
    std::string summary = FileLogSink::Summary(line);
    {
      std::lock_guard lock(mu_);
      if (summary == lastShown_) return;
      lastShown_ = summary;
    }
    progress_.Say("error: " + summary);
  }

 private:
  std::shared_ptr<FileLogSink> file_;
  Progress& progress_;
  std::mutex mu_;
  std::string lastShown_;  // guarded by mu_
};

// Puts the process-wide logger back to standard error on every way out.
struct SinkGuard {
  ~SinkGuard() { logx::SetSink(nullptr); }
};

// Formats in UTC to whole seconds with a trailing Z; with a four-digit year the text is 20
// characters, well within the buffer.
std::string Rfc3339(clockx::Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  const std::tm utc = UtcTime(secs);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Returns kExitFailure after printing, so callers can write return Fail(...) in one step.
int Fail(const std::string& message) {
  std::fprintf(stderr, "kestrow: %s\n", message.c_str());
  return kExitFailure;
}

// Keeps the state file current; writes only when something other than the time changed.
class StateWriter {
 public:
  StateWriter(std::string file, clockx::Clock& clock) : file_(std::move(file)), clock_(clock) {}
  SyncState& State() { return state_; }
  // Compares the state, with updatedAt cleared, against the last one written, so a pass where only
  // the time would change writes nothing. The time is stamped only when a write happens. A failed
  // write only warns and leaves last_ and written_ unchanged, so the next Flush tries again even
  // with the same content.
  void Flush() {
    SyncState next = state_;
    next.updatedAt.clear();
    if (written_ && next == last_) return;
    state_.updatedAt = Rfc3339(clock_.Now());
    if (auto err = WriteSyncState(file_, state_)) {
      logx::Warn("Error writing the synchronisation state", logx::Err(err));
      return;
    }
    last_ = next;
    written_ = true;
  }

 private:
  std::string file_;
  clockx::Clock& clock_;
  SyncState state_{};
  SyncState last_{};
  bool written_ = false;
};

}  // namespace

int RunSync(const SyncCommand& cmd, const SyncOptions& o) {
  auto token = ReadToken(cmd.tokenFile, o.tokenEnv);
  if (!token) return Fail(token.error().Message());

  auto storageRoot = config::GetStoragePathRoot();
  if (!storageRoot) return Fail("cannot find the home folder: " + storageRoot.error().Message());
  if (auto err = dirx::MakeFolders(*storageRoot)) {
    return Fail("cannot create " + *storageRoot + ": " + err.Message());
  }
  RestrictFolder(*storageRoot);
  auto dataPath = config::GetUserSystemDataPath(cmd.user);
  if (!dataPath) return Fail(dataPath.error().Message());
  std::string folder;
  if (cmd.folder.empty()) {
    auto def = config::GetStoragePathUser(cmd.user);
    if (!def) return Fail(def.error().Message());
    folder = *def;
  } else {
    std::error_code ec;
    folder = Utf8(fs::absolute(FsPath(cmd.folder), ec).lexically_normal());
    // A given folder is made absolute and normalised, and a trailing separator is dropped unless
    // the path is one character long: /data/sync/ becomes /data/sync, while a bare / stays.
    if (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  }

  const std::string logFile = *dataPath + "-kestrow.log";
  auto fileSink = FileLogSink::Open(logFile);
  if (!fileSink) return Fail(fileSink.error().Message());
  Progress progress(o.out, o.terminal);
  // Declared after progress, so it is destroyed first: the global sink, whose TeeSink refers to
  // progress, is replaced before progress goes away.
  SinkGuard sinkGuard;
  logx::SetSink(std::make_shared<TeeSink>(*fileSink, progress));
  logx::SetLevel(cmd.debug ? logx::Level::kDebug : logx::Level::kInfo);

  StateWriter state(StateFileOf(*dataPath), *o.clock);
  state.State() = SyncState{.pid = CurrentProcessId(),
                            .user = cmd.user,
                            .root = folder,
                            .running = true,
                            .phase = "starting"};
  state.Flush();

  auto [ctx, stopCtx] = contextx::New(*o.clock);
  // A stop request during the checks or the session's setup cancels them; afterwards the loop
  // below takes it.
  auto settled = chanx::Chan<chanx::Unit>::Make();
  // The thread ends either on a stop request, which cancels ctx, or when endEarly closes settled;
  // index 0 of the Select is o.stop.
  std::thread early([&, stopCtx = stopCtx] {
    if (chanx::Select({chanx::Recv(o.stop), chanx::Recv(settled)}) == 0) stopCtx();
  });
  auto endEarly = [&] {
    settled.Close();
    early.join();
  };
  // For example, SIGTERM (15) gives 143 and SIGINT (2) gives 130.
  auto stopCode = [&] { return 128 + o.stopSignal(); };
  auto finish = [&](int code) {
    stopCtx();
    state.State().running = false;
    state.State().phase = "stopped";
    state.Flush();
    progress.Finish();
    return code;
  };

  progress.Say("Synchronising " + cmd.user + " with " + cmd.server + " (log: " + logFile + ")");
  if (auto err = CheckServer(ctx, cmd.server, cmd.caFile, *token)) {
    endEarly();
    // A failure after the context was cancelled counts as the stop, not as a server error.
    if (ctx.Err()) return finish(stopCode());
    state.State().lastError = err.Message();
    return finish(Fail(err.Message()));
  }
  if (auto err = CheckFolder(folder)) {
    endEarly();
    state.State().lastError = err.Message();
    return finish(Fail(err.Message()));
  }

  SessionRequest request{.server = cmd.server,
                         .caFile = cmd.caFile,
                         .token = *token,
                         .user = cmd.user,
                         .folder = cmd.folder.empty() ? std::string() : folder,
                         .progress = &progress};
  auto session = o.start(ctx, request);
  endEarly();
  if (!session) {
    if (ctx.Err()) return finish(stopCode());
    state.State().lastError = session.error().Message();
    return finish(Fail("cannot start the synchronisation: " + session.error().Message()));
  }
  // A stop that arrived just as the setup succeeded: the session is shut down at once, without
  // entering the loop.
  if (ctx.Err()) {
    stopCtx();
    session->reset();
    return finish(stopCode());
  }
  const std::string root = (*session)->Root();
  state.State().root = root;
  if (!cmd.folder.empty() && root != folder) {
    progress.Say("The sync root of this user is " + root +
                 " (chosen at its first start); --folder is ignored");
  }
  std::string reason;
  if ((*fileSink)->OnDemand(&reason)) {
    progress.Say("Files on demand: active");
  } else if (!reason.empty()) {
    progress.Say("Files on demand: not active (" + reason + "); every file is kept on this device");
  }
  progress.Say("Synchronising into " + root);

  Completion completion;
  auto ticker = o.clock->NewTicker(std::chrono::seconds(1));
  int code = kExitOk;
  for (;;) {
    // Index 0 is the stop channel. With --once before completion, the exit code reports the stop;
    // a stop while watching keeps kExitOk.
    if (chanx::Select({chanx::Recv(o.stop), chanx::Recv(ticker.C())}) == 0) {
      if (cmd.once && !completion.Complete()) code = stopCode();
      break;
    }
    const auto now = o.clock->MonoNow();
    const auto activity = (*session)->Activity();
    progress.Waiting(activity.decisions);
    progress.Render();
    const auto event = completion.Observe(now, activity);
    auto& s = state.State();
    s.phase = completion.Complete() ? "watching" : "first synchronisation";
    s.online = (*session)->Online();
    s.onDemand = (*fileSink)->OnDemand(&s.onDemandReason);
    s.waiting = activity.decisions;
    s.lastError = (*fileSink)->LastError();
    // Flush writes only when one of these values changed, so a quiet second writes nothing.
    state.Flush();
    if (event == Completion::Event::kFirstComplete) {
      progress.Say("First synchronisation complete" +
                   std::string(cmd.once ? "" : "; watching for changes (Ctrl-C stops)"));
      if (cmd.once) break;
    } else if (event == Completion::Event::kUpToDate) {
      progress.Say("Up to date");
    }
  }
  progress.Say("Stopping");
  state.State().phase = "stopping";
  state.Flush();
  // The context is stopped before the session object is destroyed, so the session's tasks end
  // while it still exists.
  stopCtx();
  session->reset();
  progress.Say("Stopped");
  return finish(code);
}

}  // namespace kestrow
