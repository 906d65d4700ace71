// Package svc: the updater service's host: its control protocol, its state machine
// (updaterService) and the commands that install and steer it.
//
// The protocol mirrors the Windows service control manager: the host hands control requests to
// Execute over one channel and reports the statuses Execute sends over another. On Windows the
// host is the control manager itself; on Linux it is systemd (signals in, sd_notify out); in
// debug mode and in tests it is the process itself (a console or a test driving the channels).
//
// Execute runs on the host's thread; the checker it owns is started and stopped only from there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "x/chanx/chanx.h"

namespace svc {

inline constexpr std::string_view kServiceName = "vantoro-updater";
inline constexpr std::string_view kDisplayName = "Vantoro Updater Service";

// Service states, numbered as the Windows control manager numbers them.
enum class State : std::uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};

// Control requests, numbered as the Windows control codes.
enum class Cmd : std::uint32_t {
  kStop = 1,
  kPause = 2,
  kContinue = 3,
  kInterrogate = 4,
  kShutdown = 5,
};

// Controls a service accepts (bit set), numbered as the Windows SERVICE_ACCEPT_* flags.
enum Accepts : std::uint32_t {
  kAcceptStop = 1,
  kAcceptPauseContinue = 2,
  kAcceptShutdown = 4,
};

struct Status {
  State state = State::kStopped;
  std::uint32_t accepts = 0;
  friend bool operator==(const Status&, const Status&) = default;
};

struct ChangeRequest {
  Cmd cmd = Cmd::kInterrogate;
  Status currentStatus{};  // the status last reported, for interrogation
};

struct ExitCode {
  bool serviceSpecific = false;
  std::uint32_t code = 0;
};

// What the service keeps running while it runs: the update checker. Start begins a checking
// loop unless one runs; Stop ends it and waits for it. Both are called from Execute's thread.
class Updates {
 public:
  virtual ~Updates() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

// Makes the Updates a run of the service uses.
using UpdatesFactory = std::function<std::unique_ptr<Updates>()>;

// The real checker: the download server of the build, the program's HTTP client and version.
// Only in builds that have the checker (not the portable cross build, which lacks an HTTP
// transport).
UpdatesFactory DefaultUpdates();

// The service's handler. Execute reports start pending, logs "Service started", reports running
// (accepting stop, pause and continue, and shutdown) and starts the checker; then serves
// requests one at a time until stop or shutdown: pause stops the checker and reports paused,
// continue reports running and starts a new checking loop, interrogate reports the request's
// current status again, anything else is ignored. A stop reports stop pending, logs "Service
// stopping", stops the checker (waiting for its loop) and logs "Service stopped".
class updaterService {
 public:
  explicit updaterService(UpdatesFactory newUpdates) : newUpdates_(std::move(newUpdates)) {}

  ExitCode Execute(std::span<const std::string> args, const chanx::Chan<ChangeRequest>& requests,
                   const chanx::Chan<Status>& changes);

 private:
  UpdatesFactory newUpdates_;
};

}  // namespace svc
